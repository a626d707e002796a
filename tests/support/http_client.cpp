/*
 * Sends HTTP requests over one reused connection and turns each reply into a plain result.
 * request() connects when no open stream is left, starts an asynchronous write that chains the
 * read, and runs the io_context until both are done. The stream is kept only while the server's
 * reply allows keep-alive. raw() drops that stream before and after its exchange, so the next
 * request() starts on a new connection.
 */
#include "http_client.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

namespace vessaro::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

HttpClient::HttpClient(unsigned short port, std::chrono::seconds timeout)
    : m_port(port)
    , m_timeout(timeout)
{
}

HttpClient::~HttpClient() = default;

void HttpClient::connect()
{
    m_socket.emplace(m_io);
    m_socket->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), m_port));
}

void HttpClient::runOperations()
{
    // A run() that ends for want of work leaves the context stopped, and the next run() would
    // return at once without doing anything. restart() clears that state.
    m_io.restart();
    m_io.run();
}

static HttpResult toResult(const http::response<http::string_body> &res)
{
    HttpResult r;
    r.status = res.result_int();
    r.body = res.body();
    r.keep_alive = res.keep_alive();
    for (const auto &field : res) {
        // Header names are matched without regard to case in HTTP, so "Content-Type" is stored as
        // "content-type". Lookups must pass the lower-case form.
        std::string name(field.name_string());
        std::transform(
            name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        r.headers[name] = std::string(field.value());
        if (name == "set-cookie")
            r.cookies_set.emplace_back(field.value());
    }
    return r;
}

HttpResult HttpClient::request(const std::string &method, const std::string &target)
{
    for (int attempt = 0;; ++attempt) {
        if (!m_socket || !m_socket->socket().is_open())
            connect();
        http::request<http::empty_body> req { http::string_to_verb(method), target, 11 };
        req.set(http::field::host, "127.0.0.1:" + std::to_string(m_port));
        req.keep_alive(true);
        // The handlers hold references to these locals, so they must outlive runOperations(),
        // which returns only after the last handler has run.
        beast::error_code ec;
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        // A reply to HEAD may announce a Content-Length but carries no body; without this the
        // parser would wait for one.
        parser.skip(method == "HEAD");
        // Asynchronous only so that the wait has a deadline (the stream's).
        m_socket->expires_after(m_timeout);
        http::async_write(*m_socket, req, [&](beast::error_code e, std::size_t) {
            ec = e;
            if (!ec)
                http::async_read(
                    *m_socket, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
        });
        runOperations();
        if (ec) {
            // A kept-alive connection the server closed meanwhile: once more on a new one.
            m_socket.reset();
            // Only the first attempt is repeated, and a timeout is not, so a call waits for at
            // most one full deadline on a silent server.
            if (attempt == 0 && ec != beast::error::timeout)
                continue;
            throw beast::system_error(ec);
        }
        HttpResult result = toResult(parser.get());
        if (!result.keep_alive)
            m_socket.reset();
        return result;
    }
}

HttpResult HttpClient::tryGet(const std::string &target)
{
    try {
        return get(target);
    } catch (const std::exception &e) {
        // A failed connect() can leave an open but unconnected stream, which request() would take
        // for usable.
        m_socket.reset();
        HttpResult result;
        result.error = e.what();
        return result;
    }
}

std::optional<HttpResult> HttpClient::raw(const std::string &bytes)
{
    m_socket.reset();
    connect();
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    m_socket->expires_after(m_timeout);
    net::async_write(*m_socket, net::buffer(bytes), [&](beast::error_code e, std::size_t) {
        ec = e;
        if (!ec)
            http::async_read(*m_socket, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
    });
    runOperations();
    m_socket.reset();
    if (ec)
        return std::nullopt;
    return toResult(parser.get());
}

std::string percentEncode(const std::string &text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, since a byte above 127 would otherwise be a negative index into hex. For example
    // '/' is 0x2F: 2 and 15 give "%2F".
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

} // namespace vessaro::test
