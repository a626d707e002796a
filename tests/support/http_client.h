#pragma once

// A plain HTTP/1.1 client on Boost.Beast for the tests and the benchmarks: it
// talks to 127.0.0.1 only, keeps its connection alive between requests, and
// gives up on a reply that takes longer than its timeout.

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vessaro::test {

struct HttpResult
{
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers; // names in lower case; the last of a name given twice
    std::vector<std::string> cookies_set; // every Set-Cookie, in order
    bool keep_alive = false;
    std::string error; // tryGet() only: why there is no reply (status 0)

    std::string header(const std::string &name) const
    {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string &name) const { return headers.count(name) > 0; }
};

class HttpClient
{
public:
    explicit HttpClient(unsigned short port, std::chrono::seconds timeout = std::chrono::seconds(30));
    ~HttpClient();

    // Throws when there is no reply.
    HttpResult request(const std::string &method, const std::string &target);
    HttpResult get(const std::string &target) { return request("GET", target); }
    // As get(), but no reply is status 0 with the reason in error.
    HttpResult tryGet(const std::string &target);
    // Sends the bytes as they are and reads one reply (nothing when the server
    // closes without one).
    std::optional<HttpResult> raw(const std::string &bytes);

private:
    void connect();
    // Runs the operations started until they end; they fail at the deadline.
    void runOperations();
    unsigned short m_port;
    std::chrono::seconds m_timeout;
    boost::asio::io_context m_io;
    std::optional<boost::beast::tcp_stream> m_socket;
};

// Percent-encodes every byte but unreserved ones, as the desktop client does.
std::string percentEncode(const std::string &text);

} // namespace vessaro::test
