#pragma once

// The socket side of the service, on Boost.Beast: a listener that accepts and
// hands each connection to a session that reads requests, passes each to a
// RequestHandler and writes its reply, keeping the connection alive while
// both sides want to. It knows no route and no business rule.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vessaro::server {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The way back to one request's connection. Call it exactly once with the
// reply, from any thread. post() runs work on the connection's own thread, so
// a result that comes from another thread (a commit) is turned into a reply
// there and never on the thread that produced it.
class Reply
{
public:
    using Send = std::function<void(Response)>;
    using Post = std::function<void(std::function<void()>)>;
    Reply() = default;
    Reply(Send send, Post post)
        : m_send(std::move(send))
        , m_post(std::move(post))
    {
    }
    void operator()(Response res) const { m_send(std::move(res)); }
    void post(std::function<void()> work) const { m_post(std::move(work)); }

private:
    Send m_send;
    Post m_post;
};

// Why a request was refused before it was read whole.
enum class ReadFailure { TooLarge, Malformed };
// Why a connection was refused as it came in.
enum class ConnectionRefusal { TooManyInAll, TooManyFromAddress };

class RequestHandler
{
public:
    virtual ~RequestHandler() = default;
    virtual void handle(Request request, const std::string &client, Reply reply) = 0;
    virtual Response reject(ReadFailure failure, const std::string &client) = 0;
    // The reply a connection gets when it is refused; called on a network
    // thread, it must not wait.
    virtual Response refuse(ConnectionRefusal why, const std::string &client) = 0;
    // Called by HttpServer::stop while the event loops still run: returns once
    // every request handed over has been replied to (e.g. the commits queued
    // are done), so no reply outlives the loops.
    virtual void drain() { }
};

struct HttpServerOptions
{
    std::string address = "127.0.0.1";
    unsigned short port = 8080;
    unsigned threads = 1;
    std::uint64_t body_limit = 8 * 1024;
    std::uint32_t header_limit = 32 * 1024;
    std::chrono::seconds read_timeout { 30 };
    std::size_t max_connections = 1024; // 0: no cap
    std::size_t max_connections_per_address = 256; // 0: no cap
};

// The connections the file descriptor limit leaves room for, with some
// descriptors kept for the database, the logs and the event loops.
std::size_t connectionsTheDescriptorLimitAllows();

class HttpServer
{
public:
    HttpServer(RequestHandler &handler, HttpServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds the address (so port() is known). Throws boost::system::system_error
    // when the address cannot be bound.
    void bind();
    // Binds if not yet done, then accepts on one thread per io_context.
    void start();
    unsigned short port() const { return m_port; }
    // Stops accepting, lets requests under way finish for at most grace, then
    // closes every connection but those waiting for the handler, drains the
    // handler, gives the replies that brings half a second to be written,
    // closes what is left and joins the threads. Each wait ends on a signal
    // (the last reply written, every loop through its closes) or at its
    // deadline, never on a guess. The event loops are kept until the
    // destructor, so a reply handed over late is dropped, not a crash.
    void stop(std::chrono::milliseconds grace);

    struct Shared;

private:
    class Listener;

    RequestHandler &m_handler;
    HttpServerOptions m_options;
    std::vector<std::unique_ptr<boost::asio::io_context>> m_contexts;
    std::vector<std::thread> m_threads;
    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<Listener> m_listener;
    unsigned short m_port = 0;
    std::vector<boost::asio::io_context *> m_raw;
    bool m_started = false;
};

} // namespace vessaro::server
