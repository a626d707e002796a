// The HTTP layer on its own: an HttpServer on 127.0.0.1 with a handler of a
// few lines, asked with raw bytes, so that what is tested is the framing,
// the limits, the caps, the timeouts and the stop, not the service's routes.

#include "http/http_server.h"
#include "http_client.h"
#include "raw_exchange.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

namespace vessaro::server {
namespace {

using test::exchange;
using test::Exchange;
using test::HttpClient;

constexpr auto kWait = std::chrono::seconds(20); // the deadline of every wait below
// A grace longer than any wait: within a test it ends only when the requests do.
constexpr auto kLongGrace = std::chrono::seconds(60);
const std::string kBig(8 * 1024 * 1024, 'b'); // more than the socket buffers hold

// GET and HEAD of /healthz are 200 "ok", another method there 405, any other
// path 404. /big is a body larger than the socket buffers; /held is kept
// until release() or drain() answers it, /kept until dropKept(): no answer
// at all.
class TinyHandler : public RequestHandler
{
public:
    void handle(Request request, const std::string &, Reply reply) override
    {
        const std::string target(request.target());
        {
            std::lock_guard lock(m_mutex);
            m_targets.push_back(target);
            m_changed.notify_all();
            if (target == "/held" || target == "/kept") {
                (target == "/held" ? m_held : m_kept).push_back(std::move(reply));
                return;
            }
        }
        const bool health = target.substr(0, target.find('?')) == "/healthz";
        const bool readOnly = request.method() == http::verb::get || request.method() == http::verb::head;
        if (target == "/big")
            return reply(answer(http::status::ok, kBig, request.keep_alive()));
        if (!health)
            return reply(answer(http::status::not_found, "not found\n", request.keep_alive()));
        reply(answer(
            readOnly ? http::status::ok : http::status::method_not_allowed, "ok\n", request.keep_alive()));
    }

    Response reject(ReadFailure failure, const std::string &) override
    {
        std::lock_guard lock(m_mutex);
        ++m_rejected[failure];
        return answer(
            failure == ReadFailure::TooLarge ? http::status::payload_too_large : http::status::bad_request,
            "rejected\n", false);
    }

    Response refuse(ConnectionRefusal why, const std::string &) override
    {
        std::lock_guard lock(m_mutex);
        ++m_refused[why];
        return answer(http::status::service_unavailable, "refused\n", false);
    }

    void drain() override
    {
        std::vector<Reply> held;
        {
            std::lock_guard lock(m_mutex);
            m_drainedWith = m_held.size();
            m_drained = true;
            held.swap(m_held);
        }
        for (const Reply &reply : held)
            reply(answer(http::status::service_unavailable, "drained\n", false));
    }

    // Answers every /held request with 200 "released".
    void release()
    {
        std::vector<Reply> held;
        {
            std::lock_guard lock(m_mutex);
            held.swap(m_held);
        }
        for (const Reply &reply : held)
            reply(answer(http::status::ok, "released\n", true));
    }

    // Forgets the /kept requests; the server must be stopped by now.
    void dropKept()
    {
        std::lock_guard lock(m_mutex);
        m_kept.clear();
    }

    // True once count requests have reached the handler.
    bool waitUntilAsked(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] { return m_targets.size() >= count; });
    }

    std::vector<std::string> targets() const
    {
        std::lock_guard lock(m_mutex);
        return m_targets;
    }
    int rejected(ReadFailure failure) const
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_rejected.find(failure);
        return it == m_rejected.end() ? 0 : it->second;
    }
    int refused(ConnectionRefusal why) const
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_refused.find(why);
        return it == m_refused.end() ? 0 : it->second;
    }
    // Whether drain() has been called, and how many /held requests it found.
    std::optional<std::size_t> drainedWith() const
    {
        std::lock_guard lock(m_mutex);
        return m_drained ? std::optional(m_drainedWith) : std::nullopt;
    }

private:
    static Response answer(http::status status, const std::string &body, bool keepAlive)
    {
        Response res(status, 11);
        res.set(http::field::content_type, "text/plain");
        res.keep_alive(keepAlive);
        res.body() = body;
        res.prepare_payload();
        return res;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_targets;
    std::vector<Reply> m_held;
    std::vector<Reply> m_kept;
    std::map<ReadFailure, int> m_rejected;
    std::map<ConnectionRefusal, int> m_refused;
    bool m_drained = false;
    std::size_t m_drainedWith = 0;
};

// An HttpServer with a TinyHandler on 127.0.0.1, on a port the system picks.
class Serving
{
public:
    explicit Serving(HttpServerOptions options = {})
    {
        options.address = "127.0.0.1";
        options.port = 0;
        options.threads = 2;
        m_server = std::make_unique<HttpServer>(handler, options);
        m_server->start();
    }
    ~Serving()
    {
        m_server->stop(std::chrono::seconds(1));
        // The requests it kept hold their connections: let them go while
        // the loops they belong to still exist.
        handler.dropKept();
        m_server.reset();
    }

    unsigned short port() const { return m_server->port(); }
    HttpServer &server() { return *m_server; }

    TinyHandler handler;

private:
    std::unique_ptr<HttpServer> m_server;
};

// One connection to 127.0.0.1 that sends and reads when the test says.
class Connection
{
public:
    // receiveBuffer: the socket's receive buffer, set before it connects (0:
    // the system's).
    explicit Connection(unsigned short port, int receiveBuffer = 0)
        : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~Connection() { ::close(m_fd); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool connected() const { return m_connected; }
    void send(const std::string &bytes) { ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // Reads until done(what was received) holds, the server closes or the
    // deadline passes; true when done holds.
    bool readUntil(const std::function<bool(const std::string &)> &done)
    {
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (!done(m_received) && !m_closed && std::chrono::steady_clock::now() < end) {
            pollfd p { m_fd, POLLIN, 0 };
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buffer[65536];
            const auto n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                m_closed = true;
            else
                m_received.append(buffer, std::size_t(n));
        }
        return done(m_received);
    }
    // True once the server has closed the connection, false at the deadline.
    bool waitUntilClosed()
    {
        readUntil([](const std::string &) { return false; });
        return m_closed;
    }

    const std::string &received() const { return m_received; }

private:
    int m_fd;
    bool m_connected = false;
    bool m_closed = false;
    std::string m_received;
};

// A connection kept alive after one answered request.
std::unique_ptr<Connection> idleConnection(unsigned short port)
{
    auto idle = std::make_unique<Connection>(port);
    idle->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(idle->readUntil([](const std::string &r) { return r.ends_with("ok\n"); }))
        << idle->received();
    return idle;
}

struct FramingCase
{
    const char *name;
    std::string bytes; // a second request follows where smuggling would show
    int status;
    bool closed; // the server closes after its reply
};

std::ostream &operator<<(std::ostream &out, const FramingCase &c)
{
    return out << c.name;
}

const std::string kNext = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

class FramingTable : public ::testing::TestWithParam<FramingCase>
{
};

INSTANTIATE_TEST_SUITE_P(Http, FramingTable,
    ::testing::Values(
        FramingCase { "chunked_then_identity",
            "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n"
                + kNext,
            400, true },
        FramingCase { "chunked_in_two_fields_not_last",
            "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
            "identity\r\n\r\n0\r\n\r\n"
                + kNext,
            400, true },
        FramingCase { "chunked_twice",
            "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"
                + kNext,
            400, true },
        FramingCase { "gzip_then_chunked",
            "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + kNext,
            400, true },
        FramingCase { "unknown_coding_xchunked",
            "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 3\r\n\r\nabc"
                + kNext,
            400, true },
        FramingCase { "chunked_with_content_length",
            "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
            "5\r\n\r\n0\r\n\r\n"
                + kNext,
            400, true },
        FramingCase { "coding_with_a_bad_character",
            "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\"\r\n\r\n0\r\n\r\n" + kNext, 400,
            true },
        FramingCase { "coding_in_http_1_0",
            "POST /healthz HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kNext, 400,
            true },
        FramingCase { "no_host_in_http_1_1", "GET /healthz HTTP/1.1\r\n\r\n" + kNext, 400, true },
        FramingCase { "two_hosts", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + kNext, 400, true },
        FramingCase {
            "two_hosts_in_http_1_0", "GET /healthz HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, true },
        // What stays accepted: plain chunked (to a GET-only path: 405 and
        // the next request answered), HTTP/1.0 without Host, absolute form.
        FramingCase { "chunked_alone",
            "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\nGET /healthz "
            "HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            405, true },
        FramingCase { "http_1_0_without_host", "GET /healthz HTTP/1.0\r\n\r\n", 200, true },
        FramingCase { "absolute_form",
            "GET http://127.0.0.1/healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, true },
        FramingCase { "absolute_form_https_with_query",
            "GET HTTPS://s.example.com:8443/healthz?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            200, true },
        FramingCase { "absolute_form_without_path",
            "GET http://s.example.com HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, true }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(FramingTable, AnswersOnceAsRfc9112Says)
{
    const FramingCase &row = GetParam();
    Serving server;
    const Exchange e = exchange(server.port(), row.bytes);
    ASSERT_TRUE(e.received.starts_with("HTTP/1.")) << e.received;
    EXPECT_EQ(e.received.substr(9, 3), std::to_string(row.status)) << e.received;
    EXPECT_EQ(e.closed, row.closed) << e.received;
    // Every reply carries the date, in the one format HTTP allows.
    EXPECT_TRUE(std::regex_search(e.received,
        std::regex("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                   "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n")))
        << e.received;
    if (row.status == 400) {
        // Nothing after the refused request is taken for a request.
        std::size_t replies = 0;
        for (auto at = e.received.find("HTTP/1.1 "); at != std::string::npos;
             at = e.received.find("HTTP/1.1 ", at + 1))
            ++replies;
        EXPECT_EQ(replies, 1u) << e.received;
        EXPECT_NE(e.received.find("Connection: close"), std::string::npos) << e.received;
        EXPECT_TRUE(server.handler.targets().empty()) << "a refused request reached the handler";
        EXPECT_EQ(server.handler.rejected(ReadFailure::Malformed), 1);
    }
    if (row.status == 200) {
        // The handler sees the origin form of an absolute-form target.
        const auto targets = server.handler.targets();
        ASSERT_FALSE(targets.empty());
        EXPECT_TRUE(targets.front().starts_with("/healthz")) << targets.front();
    }
}

struct CapCase
{
    const char *name;
    std::size_t in_all;
    std::size_t per_address;
    ConnectionRefusal why; // what the handler is told
};

std::ostream &operator<<(std::ostream &out, const CapCase &c)
{
    return out << c.name;
}

class ConnectionCaps : public ::testing::TestWithParam<CapCase>
{
};

INSTANTIATE_TEST_SUITE_P(Http, ConnectionCaps,
    ::testing::Values(CapCase { "in_all", 2, 0, ConnectionRefusal::TooManyInAll },
        CapCase { "per_address", 0, 2, ConnectionRefusal::TooManyFromAddress }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(ConnectionCaps, OneConnectionPastTheCapIsRefusedAndCounted)
{
    const CapCase &row = GetParam();
    HttpServerOptions options;
    options.max_connections = row.in_all;
    options.max_connections_per_address = row.per_address;
    Serving server(options);
    // Two kept-alive connections the server has taken.
    auto first = std::make_unique<HttpClient>(server.port());
    HttpClient second(server.port());
    ASSERT_EQ(first->get("/healthz").status, 200);
    ASSERT_EQ(second.get("/healthz").status, 200);

    const Exchange refused = exchange(server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(refused.received.starts_with("HTTP/1.1 503 ")) << refused.received;
    EXPECT_NE(refused.received.find("\r\n\r\nrefused\n"), std::string::npos) << refused.received;
    EXPECT_NE(refused.received.find("\r\nDate: "), std::string::npos) << refused.received;
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(server.handler.refused(row.why), 1);
    EXPECT_EQ(server.handler.refused(ConnectionRefusal::TooManyInAll)
            + server.handler.refused(ConnectionRefusal::TooManyFromAddress),
        1);
    // Once one closes, a new connection is taken again (the server counts the
    // close when it sees it: a few tries, each with its deadline).
    first.reset();
    bool taken = false;
    for (int attempt = 0; attempt < 50 && !taken; ++attempt) {
        const Exchange again
            = exchange(server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        taken = again.received.starts_with("HTTP/1.1 200 ");
        if (!taken)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(taken);
}

struct LateCase
{
    const char *name;
    const char *bytes;
    const char *reply; // what the server answers before it closes
};

class LateClients : public ::testing::TestWithParam<LateCase>
{
};

INSTANTIATE_TEST_SUITE_P(Http, LateClients,
    ::testing::Values(LateCase { "silent", "", "" },
        LateCase { "half_a_header", "GET /healthz HTTP/1.1\r\nHost: x\r\n", "" },
        LateCase { "half_a_body", "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", "" },
        LateCase { "idle_after_a_reply", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 " }),
    [](const auto &info) { return std::string(info.param.name); });

// A client that stops sending is closed once its read has taken the whole
// timeout, whatever it stopped in: a connection is not held forever.
TEST_P(LateClients, AreClosedAfterTheReadTimeout)
{
    HttpServerOptions options;
    options.read_timeout = std::chrono::seconds(1);
    Serving server(options);
    const auto start = std::chrono::steady_clock::now();
    const Exchange late = exchange(server.port(), GetParam().bytes, std::chrono::milliseconds(8000));
    EXPECT_TRUE(late.closed) << late.received;
    EXPECT_TRUE(late.received.starts_with(GetParam().reply)) << late.received;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900))
        << "closed before its time was up";
}

// The header and body limits are checked before the request reaches the
// handler, which is asked for the refusal and never sees the request.
TEST(Http, HeadersOrABodyPastTheirLimitAreRejectedUnread)
{
    HttpServerOptions options;
    options.header_limit = 1024;
    options.body_limit = 100;
    Serving server(options);
    const std::string header = "POST /healthz HTTP/1.1\r\nHost: x\r\n";
    struct Row
    {
        std::string bytes;
        int status;
    };
    for (const Row &row : { Row { header + "X-Big: " + std::string(2000, 'b') + "\r\n\r\n", 413 },
             Row { header + "Content-Length: 101\r\n\r\n", 413 },
             Row { header + "Transfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'c')
                     + "\r\n0\r\n\r\n",
                 413 },
             Row { "HELLO THERE\r\n\r\n", 400 } }) {
        const Exchange e = exchange(server.port(), row.bytes);
        EXPECT_TRUE(e.received.starts_with("HTTP/1.1 " + std::to_string(row.status) + " ")) << e.received;
        EXPECT_TRUE(e.closed) << e.received;
    }
    EXPECT_EQ(server.handler.rejected(ReadFailure::TooLarge), 3);
    EXPECT_EQ(server.handler.rejected(ReadFailure::Malformed), 1);
    EXPECT_TRUE(server.handler.targets().empty());
    // Up to the limits a request is the handler's.
    const Exchange fits = exchange(
        server.port(), header + "Connection: close\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'c'));
    EXPECT_TRUE(fits.received.starts_with("HTTP/1.1 405 ")) << fits.received;
}

// Stopping lets a request that waits for the handler finish within the grace,
// closes an idle kept-alive connection at once, and drains the handler only
// after the last request under way has its reply.
TEST(Http, StopAnswersARequestUnderWayWithinTheGraceAndClosesIdleConnections)
{
    Serving server;
    auto idle = idleConnection(server.port());
    Connection waiting(server.port());
    waiting.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(server.handler.waitUntilAsked(2));

    auto stopped = std::async(std::launch::async, [&] { server.server().stop(kLongGrace); });
    ASSERT_TRUE(idle->waitUntilClosed()) << "the idle connection stayed open";
    EXPECT_FALSE(server.handler.drainedWith().has_value())
        << "drained while a request was under way within the grace";
    server.handler.release();
    EXPECT_TRUE(waiting.readUntil([](const std::string &r) { return r.ends_with("released\n"); }))
        << waiting.received();
    EXPECT_TRUE(waiting.received().starts_with("HTTP/1.1 200 ")) << waiting.received();
    EXPECT_NE(waiting.received().find("Connection: close"), std::string::npos) << waiting.received();
    EXPECT_TRUE(waiting.waitUntilClosed());
    ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(server.handler.drainedWith(), std::optional<std::size_t>(0));
}

// A reply the client reads slowly is written whole within the grace, and its
// connection closed after it (its header went out before the stop, so it may
// not say so).
TEST(Http, StopFinishesAReplyTheClientReadsSlowly)
{
    Serving server;
    auto idle = idleConnection(server.port());
    Connection slow(server.port(), 4096);
    slow.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    // The request is under way from the moment the handler has it.
    ASSERT_TRUE(server.handler.waitUntilAsked(2));

    auto stopped = std::async(std::launch::async, [&] { server.server().stop(kLongGrace); });
    ASSERT_TRUE(idle->waitUntilClosed()) << "the stop did not begin";
    EXPECT_TRUE(slow.waitUntilClosed());
    const auto head = slow.received().find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(slow.received().size() - head - 4, kBig.size()) << "the reply was cut short";
    ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
}

// Past the grace, a request still with the handler gets what the drain
// answers; one the handler never answers, and one half read, are closed, all
// before stop() returns, while the server object still stands.
TEST(Http, PastTheGraceTheDrainAnswersAndEveryConnectionIsClosedBeforeStopReturns)
{
    Serving server;
    Connection held(server.port());
    held.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    Connection kept(server.port());
    kept.send("GET /kept HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(server.handler.waitUntilAsked(2));
    Connection halfRead(server.port());
    halfRead.send("GET /healthz HTTP/1.1\r\nHo");

    server.server().stop(std::chrono::milliseconds(50));
    EXPECT_EQ(server.handler.drainedWith(), std::optional<std::size_t>(1));
    EXPECT_TRUE(held.waitUntilClosed());
    EXPECT_TRUE(held.received().starts_with("HTTP/1.1 503 ")) << held.received();
    EXPECT_TRUE(held.received().ends_with("drained\n")) << held.received();
    EXPECT_TRUE(kept.waitUntilClosed()) << "a connection outlived the stop";
    EXPECT_EQ(kept.received(), "");
    EXPECT_TRUE(halfRead.waitUntilClosed());
    EXPECT_EQ(halfRead.received(), "");
}

} // namespace
} // namespace vessaro::server
