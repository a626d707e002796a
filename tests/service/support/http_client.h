#pragma once

// A plain HTTP/1.1 client on Boost.Beast for the service's tests: it talks to
// 127.0.0.1 only and keeps its connection alive between requests.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <map>
#include <optional>
#include <string>

namespace vessaro::test {

struct HttpResult
{
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers; // names in lower case
    bool keep_alive = false;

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
    explicit HttpClient(unsigned short port);
    ~HttpClient();

    HttpResult request(const std::string &method, const std::string &target);
    HttpResult get(const std::string &target) { return request("GET", target); }
    // Sends the bytes as they are and reads one reply (nothing when the server
    // closes without one).
    std::optional<HttpResult> raw(const std::string &bytes);

private:
    void connect();
    unsigned short m_port;
    boost::asio::io_context m_io;
    std::optional<boost::asio::ip::tcp::socket> m_socket;
};

// Percent-encodes every byte but unreserved ones, as the desktop client does.
std::string percentEncode(const std::string &text);

} // namespace vessaro::test
