#include "http/http_server.h"

#include "http/request_checks.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <optional>
#include <unordered_map>

#include <sys/resource.h>

namespace vessaro::server {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
// Sockets bound to their thread's loop itself: no type-erased executor to
// copy on every operation.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
using Clock = std::chrono::steady_clock;

class Session;

struct HttpServer::Shared
{
    RequestHandler *handler = nullptr;
    HttpServerOptions options;
    std::atomic<bool> stopping { false };
    std::atomic<int> busy { 0 }; // requests read and not yet answered
    std::mutex mutex;
    // Notified under mutex when busy falls to 0 while stopping. The busy count
    // itself is atomic, not under mutex: a request does not take a lock.
    std::condition_variable answered;
    std::unordered_map<Session *, std::weak_ptr<Session>> sessions;
    std::size_t connections = 0;
    std::unordered_map<std::string, std::size_t> connectionsFrom;

    // Counts a connection in, or says why it may not come in.
    std::optional<ConnectionRefusal> admit(const std::string &client)
    {
        std::lock_guard lock(mutex);
        if (options.max_connections > 0 && connections >= options.max_connections)
            return ConnectionRefusal::TooManyInAll;
        std::size_t &fromClient = connectionsFrom[client];
        if (options.max_connections_per_address > 0 && fromClient >= options.max_connections_per_address) {
            if (fromClient == 0)
                connectionsFrom.erase(client);
            return ConnectionRefusal::TooManyFromAddress;
        }
        ++fromClient;
        ++connections;
        return std::nullopt;
    }

    // Every session still alive. Returned rather than visited under the lock:
    // a session released under it may be the last owner, and its destructor
    // takes the lock.
    std::vector<std::shared_ptr<Session>> liveSessions()
    {
        std::vector<std::shared_ptr<Session>> live;
        std::lock_guard lock(mutex);
        live.reserve(sessions.size());
        for (auto &[raw, weak] : sessions) {
            if (auto session = weak.lock())
                live.push_back(std::move(session));
        }
        return live;
    }

    void requestBegun() { ++busy; }

    void requestAnswered()
    {
        // stopping is read after the count falls: a stop that set it before
        // then is waiting or about to look at the count, and either way sees 0.
        if (--busy == 0 && stopping) {
            std::lock_guard lock(mutex);
            answered.notify_all();
        }
    }

    // False when requests are still unanswered at the deadline.
    bool waitUntilAnswered(Clock::time_point deadline)
    {
        std::unique_lock lock(mutex);
        return answered.wait_until(lock, deadline, [this] { return busy == 0; });
    }
};

class Session : public std::enable_shared_from_this<Session>
{
public:
    // The connection was admitted (counted) for client.
    Session(Socket socket, std::shared_ptr<HttpServer::Shared> shared, std::string client)
        : m_loop(&socket.get_executor().context())
        , m_stream(std::move(socket))
        , m_shared(std::move(shared))
        , m_client(std::move(client))
    {
    }

    ~Session()
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->sessions.erase(this);
        --m_shared->connections;
        const auto it = m_shared->connectionsFrom.find(m_client);
        if (it != m_shared->connectionsFrom.end() && --it->second == 0)
            m_shared->connectionsFrom.erase(it);
    }

    void run()
    {
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->sessions.emplace(this, weak_from_this());
        }
        // Writes are tried at once and finished asynchronously only if the
        // socket cannot take them (see write()).
        beast::error_code ignored;
        m_stream.non_blocking(true, ignored);
        net::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->read(); });
    }

    // Closes the connection if a read or write has outlasted its time. The
    // deadline is a number each operation sets, and one sweep a thread looks
    // at them all, instead of a timer armed and cancelled on every read and
    // write (two system calls a request).
    void closeIfLate(Clock::time_point now)
    {
        if (m_deadline.load(std::memory_order_relaxed) > now.time_since_epoch().count())
            return;
        net::post(m_stream.get_executor(), [self = shared_from_this()] {
            if (self->m_deadline.load(std::memory_order_relaxed) <= Clock::now().time_since_epoch().count())
                self->close();
        });
    }

    // The loop whose thread runs this connection.
    net::io_context &loop() const { return *m_loop; }

    enum class Closing { Idle, AllButWaiting, All };
    // Closes the connection if it is waiting for a request; one being answered
    // is closed after its reply (the stopping flag clears keep-alive). One
    // whose request is with the handler is kept for its reply until the end.
    // On the connection's own thread only.
    void closeIf(Closing which)
    {
        if (which == Closing::All || (which == Closing::AllButWaiting && !m_waiting) || !m_busy)
            close();
    }

private:
    void read()
    {
        if (m_shared->stopping) {
            close();
            return;
        }
        m_parser.emplace();
        m_parser->body_limit(m_shared->options.body_limit);
        m_parser->header_limit(m_shared->options.header_limit);
        startClock();
        http::async_read_header(m_stream, m_buffer, *m_parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    // The framing is checked before a byte of the body is read.
    void onHeader(beast::error_code ec)
    {
        if (ec)
            return onRead(ec);
        if (!isSoundHeader(m_parser->get())) {
            beginRequest();
            write(m_shared->handler->reject(ReadFailure::Malformed, m_client), true);
            return;
        }
        if (m_parser->is_done())
            return onRead(ec);
        http::async_read(m_stream, m_buffer, *m_parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec)
    {
        if (ec == http::error::end_of_stream || ec == net::error::operation_aborted
            || ec == beast::error::timeout) {
            close();
            return;
        }
        if (ec) {
            if (ec == http::error::body_limit || ec == http::error::header_limit) {
                beginRequest();
                write(m_shared->handler->reject(ReadFailure::TooLarge, m_client), true);
            } else if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
                beginRequest();
                write(m_shared->handler->reject(ReadFailure::Malformed, m_client), true);
            } else {
                close();
            }
            return;
        }
        stopClock(); // the handler has no time limit here
        Request request = m_parser->release();
        if (auto origin = originFormOf(request.target()))
            request.target(*origin);
        beginRequest();
        m_waiting = true;
        auto send = [self = shared_from_this()](Response res) {
            net::dispatch(self->m_stream.get_executor(), [self, res = std::move(res)]() mutable {
                self->m_waiting = false;
                self->write(std::move(res), false);
            });
        };
        auto post = [self = shared_from_this()](std::function<void()> work) {
            net::post(self->m_stream.get_executor(), std::move(work));
        };
        m_shared->handler->handle(std::move(request), m_client, Reply(std::move(send), std::move(post)));
    }

    void beginRequest()
    {
        m_busy = true;
        m_shared->requestBegun();
    }

    void write(Response res, bool close_after)
    {
        if (close_after || m_shared->stopping)
            res.keep_alive(false);
        res.set(http::field::date, httpDate());
        m_keepAlive = res.keep_alive();
        serialise(res);
        startClock();
        // A reply nearly always fits the socket's buffer: written here and
        // now, it leaves no completion to queue and no extra turn of the loop.
        beast::error_code ec;
        const std::size_t sent = m_stream.write_some(net::buffer(m_out), ec);
        if (ec == net::error::would_block || ec == net::error::try_again)
            ec = {};
        if (ec || sent == m_out.size())
            return written(ec);
        net::async_write(m_stream, net::buffer(m_out) + sent,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->written(ec); });
    }

    void written(beast::error_code ec)
    {
        m_busy = false;
        m_shared->requestAnswered();
        if (ec || !m_keepAlive)
            close();
        else
            read();
    }

    // The reply as bytes, into a buffer the connection keeps: one write of one
    // buffer, no allocation once it has grown (Beast's serializer walks a chain
    // of buffer views per field). Every reply here has its Content-Length set.
    void serialise(const Response &res)
    {
        m_out.clear();
        m_out += res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        char status[4] = { char('0' + res.result_int() / 100 % 10), char('0' + res.result_int() / 10 % 10),
            char('0' + res.result_int() % 10), ' ' };
        m_out.append(status, sizeof status);
        const auto reason = res.reason();
        m_out.append(reason.data(), reason.size());
        m_out += "\r\n";
        for (const auto &field : res) {
            m_out.append(field.name_string().data(), field.name_string().size());
            m_out += ": ";
            m_out.append(field.value().data(), field.value().size());
            m_out += "\r\n";
        }
        m_out += "\r\n";
        m_out += res.body();
    }

    void startClock()
    {
        m_deadline.store((Clock::now() + m_shared->options.read_timeout).time_since_epoch().count(),
            std::memory_order_relaxed);
    }
    void stopClock() { m_deadline.store(kNoDeadline, std::memory_order_relaxed); }

    void close()
    {
        stopClock();
        beast::error_code ignored;
        m_stream.shutdown(tcp::socket::shutdown_send, ignored);
        m_stream.close(ignored);
    }

    static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();

    net::io_context *const m_loop;
    Socket m_stream;
    std::atomic<Clock::rep> m_deadline { kNoDeadline };
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::string m_out;
    bool m_keepAlive = false;
    std::shared_ptr<HttpServer::Shared> m_shared;
    std::string m_client;
    bool m_busy = false; // from a request read to its reply written
    bool m_waiting = false; // handed to the handler, no reply yet
};

class HttpServer::Listener : public std::enable_shared_from_this<Listener>
{
public:
    Listener(tcp::acceptor acceptor, std::vector<net::io_context *> contexts,
        std::shared_ptr<HttpServer::Shared> shared)
        : m_acceptor(std::move(acceptor))
        , m_contexts(std::move(contexts))
        , m_shared(std::move(shared))
    {
    }

    void accept()
    {
        net::io_context &target = *m_contexts[m_next++ % m_contexts.size()];
        m_acceptor.async_accept(target, [self = shared_from_this()](beast::error_code ec, Socket socket) {
            if (ec == net::error::operation_aborted || !self->m_acceptor.is_open()
                || self->m_shared->stopping)
                return;
            if (isOutOfResources(ec))
                return self->pause();
            self->m_pause = std::chrono::milliseconds(0);
            if (!ec)
                self->take(std::move(socket));
            self->accept();
        });
    }

    void close()
    {
        net::post(m_acceptor.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            self->m_acceptor.close(ignored);
            self->m_timer.cancel();
        });
    }

private:
    static bool isOutOfResources(const beast::error_code &ec)
    {
        return ec == net::error::no_descriptors || ec == net::error::no_buffer_space
            || ec == net::error::no_memory || ec == beast::error_code(ENFILE, beast::system_category());
    }

    // Out of descriptors or memory the pending connection stays pending, and
    // accepting again at once would only spin: wait, longer each time, until
    // connections that close give some back.
    void pause()
    {
        m_pause = std::clamp(m_pause * 2, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
        m_timer.expires_after(m_pause);
        m_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec == net::error::operation_aborted || !self->m_acceptor.is_open()
                || self->m_shared->stopping)
                return;
            self->accept();
        });
    }

    void take(Socket socket)
    {
        beast::error_code ec;
        const auto endpoint = socket.remote_endpoint(ec);
        const std::string client = ec ? std::string("-") : endpoint.address().to_string();
        if (const auto refusal = m_shared->admit(client)) {
            // A short answer if the socket takes it at once, then closed: a
            // refused connection never waits on this thread.
            socket.non_blocking(true, ec);
            Response res = m_shared->handler->refuse(*refusal, client);
            res.set(http::field::date, httpDate());
            http::write(socket, res, ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
            return;
        }
        std::make_shared<Session>(std::move(socket), m_shared, client)->run();
    }

    tcp::acceptor m_acceptor;
    std::vector<net::io_context *> m_contexts;
    std::shared_ptr<HttpServer::Shared> m_shared;
    std::size_t m_next = 0;
    net::steady_timer m_timer { m_acceptor.get_executor() };
    std::chrono::milliseconds m_pause { 0 };
};

namespace {

// Closes the connections whose read or write is late, a few times per timeout.
class Sweeper : public std::enable_shared_from_this<Sweeper>
{
public:
    Sweeper(net::io_context &context, std::shared_ptr<HttpServer::Shared> shared)
        : m_timer(context)
        , m_shared(std::move(shared))
        , m_every(std::clamp<std::chrono::milliseconds>(
              std::chrono::duration_cast<std::chrono::milliseconds>(m_shared->options.read_timeout) / 4,
              std::chrono::milliseconds(100), std::chrono::milliseconds(1000)))
    {
    }

    void start()
    {
        m_timer.expires_after(m_every);
        m_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->m_shared->stopping)
                return;
            self->sweep();
            self->start();
        });
    }

private:
    void sweep()
    {
        const auto now = Clock::now();
        for (const auto &session : m_shared->liveSessions())
            session->closeIfLate(now);
    }

    net::steady_timer m_timer;
    std::shared_ptr<HttpServer::Shared> m_shared;
    const std::chrono::milliseconds m_every;
};

// Runs closeIf(which) for every connection on its loop's own thread, one task
// a loop; true once every loop has run its task, false at the deadline.
bool closeOnEveryLoop(const std::vector<std::unique_ptr<net::io_context>> &loops,
    const std::shared_ptr<HttpServer::Shared> &shared, Session::Closing which, Clock::time_point deadline)
{
    struct Done
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t loopsLeft = 0;
    };
    // Shared with the tasks: a loop that runs its task after the deadline
    // still finds it.
    auto done = std::make_shared<Done>();
    done->loopsLeft = loops.size();
    for (const auto &loop : loops) {
        net::post(*loop, [shared, which, done, loop = loop.get()] {
            for (const auto &session : shared->liveSessions()) {
                if (&session->loop() == loop)
                    session->closeIf(which);
            }
            std::lock_guard lock(done->mutex);
            if (--done->loopsLeft == 0)
                done->changed.notify_all();
        });
    }
    std::unique_lock lock(done->mutex);
    return done->changed.wait_until(lock, deadline, [&done] { return done->loopsLeft == 0; });
}

} // namespace

std::size_t connectionsTheDescriptorLimitAllows()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 65536;
    const auto descriptors = std::size_t(limit.rlim_cur);
    return std::max<std::size_t>(1, descriptors <= 128 ? descriptors / 2 : descriptors - 64);
}

namespace {
// How long stop() waits for a loop to run its closes: a loop answers at once
// unless a handler holds its thread, which stop() could not end anyway.
constexpr auto kLoopDeadline = std::chrono::seconds(1);
} // namespace

HttpServer::HttpServer(RequestHandler &handler, HttpServerOptions options)
    : m_handler(handler)
    , m_options(std::move(options))
{
}

HttpServer::~HttpServer()
{
    stop(std::chrono::milliseconds(0));
}

void HttpServer::bind()
{
    if (m_listener)
        return;
    m_shared = std::make_shared<Shared>();
    m_shared->handler = &m_handler;
    m_shared->options = m_options;
    const unsigned threads = std::max(1u, m_options.threads);
    for (unsigned i = 0; i < threads; ++i) {
        m_contexts.push_back(std::make_unique<net::io_context>(1));
        m_raw.push_back(m_contexts.back().get());
    }
    const tcp::endpoint endpoint(net::ip::make_address(m_options.address), m_options.port);
    tcp::acceptor acceptor(*m_contexts.front());
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
    m_port = acceptor.local_endpoint().port();
    m_listener = std::make_shared<Listener>(std::move(acceptor), m_raw, m_shared);
}

void HttpServer::start()
{
    bind();
    m_listener->accept();
    std::make_shared<Sweeper>(*m_contexts.front(), m_shared)->start();
    for (auto &context : m_contexts) {
        m_threads.emplace_back([ctx = context.get()] {
            auto guard = net::make_work_guard(*ctx);
            ctx->run();
        });
    }
    m_started = true;
}

void HttpServer::stop(std::chrono::milliseconds grace)
{
    if (!m_started)
        return;
    m_started = false;
    const auto graceEnds = Clock::now() + grace;
    m_shared->stopping = true;
    if (m_listener) {
        m_listener->close();
        m_listener.reset();
    }
    closeOnEveryLoop(m_contexts, m_shared, Session::Closing::Idle, graceEnds);
    m_shared->waitUntilAnswered(graceEnds);
    closeOnEveryLoop(m_contexts, m_shared, Session::Closing::AllButWaiting, Clock::now() + kLoopDeadline);
    // The loops still run: what the handler answers now is written.
    m_handler.drain();
    m_shared->waitUntilAnswered(Clock::now() + std::chrono::milliseconds(500));
    // Every close has run on its loop before the loops stop.
    closeOnEveryLoop(m_contexts, m_shared, Session::Closing::All, Clock::now() + kLoopDeadline);
    for (auto &context : m_contexts)
        context->stop();
    for (auto &thread : m_threads)
        thread.join();
    m_threads.clear();
}

} // namespace vessaro::server
