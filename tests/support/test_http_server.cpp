/*
 * Plays scripted HTTP replies over loopback. One thread accepts connections and starts another for
 * each, where serve reads a request head, records its target, asks the handler for a Reply and
 * acts it out. The handler runs outside the lock and on several threads at once, so it must guard
 * any state of its own. m_mutex covers the targets, the descriptors and the connection threads,
 * and m_stopping ends the loops. The destructor's order matters: the accept thread is joined
 * first, then the connections' threads.
 */
#include "test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::test {

namespace {
// send may take only part of the data, so the rest is sent again. MSG_NOSIGNAL turns a peer that
// hung up into a failed call instead of a SIGPIPE, which would end the test program.
bool sendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

const char *reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 414:
        return "URI Too Long";
    case 429:
        return "Too Many Requests";
    case 503:
        return "Service Unavailable";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}
} // namespace

TestHttpServer::TestHttpServer(Handler handler)
    : m_handler(std::move(handler))
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_listenFd < 0)
        throw std::runtime_error("socket failed");
    int yes = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname reads it back below.
    address.sin_port = 0;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(m_listenFd, 64) != 0)
        throw std::runtime_error("bind/listen on 127.0.0.1 failed");
    socklen_t length = sizeof address;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer()
{
    // The flag is set before the shutdown wakes accept, so the loop sees it and returns. After the
    // join no connection can be added.
    m_stopping = true;
    ::shutdown(m_listenFd, SHUT_RDWR);
    ::close(m_listenFd);
    m_acceptThread.join();
    // The threads are moved out and joined with the lock released: serve takes the same lock to
    // record a target, so a join under it could wait for ever.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        for (int fd : m_connectionFds)
            ::shutdown(fd, SHUT_RDWR);
        threads.swap(m_connectionThreads);
    }
    for (auto &thread : threads)
        thread.join();
}

QString TestHttpServer::hostAndPort() const
{
    return u"127.0.0.1:%1"_s.arg(m_port);
}

QString TestHttpServer::baseUrl() const
{
    return u"http://"_s + hostAndPort();
}

std::vector<std::string> TestHttpServer::targets() const
{
    std::lock_guard lock(m_mutex);
    return m_targets;
}

void TestHttpServer::acceptLoop()
{
    while (!m_stopping) {
        const int fd = ::accept(m_listenFd, nullptr, nullptr);
        if (fd < 0) {
            if (m_stopping)
                return;
            continue;
        }
        // Small writes go out at once, so Drip's single bytes are not held back and merged.
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        ++m_accepted;
        std::lock_guard lock(m_mutex);
        m_connectionFds.push_back(fd);
        m_connectionThreads.emplace_back([this, fd] { serve(fd); });
    }
}

void TestHttpServer::serve(int fd)
{
    std::string buffer;
    char chunk[16384];
    bool open = true;
    while (open && !m_stopping) {
        // A request ends at its blank line, and bytes past it stay in the buffer as the start of
        // the next one. Requests must therefore carry no body, which would be read as another
        // head.
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                open = false;
                break;
            }
            buffer.append(chunk, size_t(got));
        }
        if (!open)
            break;
        const std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        // In "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from
        // 4 on: /a?b.
        const size_t firstSpace = head.find(' ');
        const size_t secondSpace = head.find(' ', firstSpace + 1);
        const std::string target = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        {
            // Recorded before the reply goes out, so a client that has its answer finds its target
            // in targets().
            std::lock_guard lock(m_mutex);
            m_targets.push_back(target);
        }
        const Reply reply = m_handler(target);
        // Slept in steps of at most 20 ms (50 ms as 20, 20 and 10), so the destructor need not
        // wait out a long delay.
        for (auto waited = std::chrono::milliseconds(0); waited < reply.delay && !m_stopping;) {
            const auto step = std::min(reply.delay - waited, std::chrono::milliseconds(20));
            std::this_thread::sleep_for(step);
            waited += step;
        }
        switch (reply.behaviour) {
        case Behaviour::Normal:
            sendReply(fd, reply);
            break;
        case Behaviour::ResetMidBody: {
            const std::string header
                = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
            sendAll(fd, header.data(), header.size());
            sendAll(fd, reply.body.constData(), size_t(reply.body.size() / 2));
            // Linger switched on with 0 seconds makes the close below send a reset instead of a
            // normal end. By then the full length is announced but half the body sent, 25 bytes of
            // 51.
            linger hard { 1, 0 };
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            open = false;
            break;
        }
        case Behaviour::Silent:
            // Drops what comes in until the client hangs up or the destructor shuts the socket
            // down, which keeps the connection open meanwhile.
            while (::recv(fd, chunk, sizeof chunk, 0) > 0) { }
            open = false;
            break;
        case Behaviour::Drip: {
            const std::string header = "HTTP/1.1 " + std::to_string(reply.status) + " "
                + reasonPhrase(reply.status) + "\r\nContent-Length: " + std::to_string(reply.body.size())
                + "\r\n\r\n";
            open = sendAll(fd, header.data(), header.size());
            for (qsizetype i = 0; i < reply.body.size() && open && !m_stopping; ++i) {
                std::this_thread::sleep_for(reply.dripInterval);
                open = sendAll(fd, reply.body.constData() + i, 1);
            }
            break;
        }
        case Behaviour::Stream: {
            const std::string header = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
            sendAll(fd, header.data(), header.size());
            const std::string block(65536, 'x');
            // Without a Content-Length the close marks the end of the body, so open is cleared
            // afterwards. 100000 bytes go out as 65536 and 34464.
            for (qint64 left = reply.streamBytes; left > 0 && open;) {
                const size_t size = size_t(std::min<qint64>(left, qint64(block.size())));
                open = sendAll(fd, block.data(), size);
                left -= qint64(size);
            }
            open = false;
            break;
        }
        }
    }
    ::close(fd);
}

void TestHttpServer::sendReply(int fd, const Reply &reply)
{
    // extraHeaders comes right before the blank line: a header without its own CR LF would use
    // that line up, and the body would be read as headers.
    std::string message = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status)
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size())
        + "\r\n" + reply.extraHeaders.toStdString() + "\r\n";
    message.append(reply.body.constData(), size_t(reply.body.size()));
    sendAll(fd, message.data(), message.size());
}

TestHttpServer::Handler TestHttpServer::shorteningService()
{
    // Copies of the handler share one count through the pointer; it is atomic because connections
    // call the handler in parallel. The first request gets 1.
    auto counter = std::make_shared<std::atomic_int>(0);
    return [counter](const std::string &) {
        const int n = ++*counter;
        Reply reply;
        reply.body = "[{\"url_short\":\"http://t.test/" + QByteArray::number(n)
            + "\",\"url_long\":\"x\",\"type\":0}]";
        return reply;
    };
}

QString queryValue(const std::string &target, const QString &key)
{
    const size_t queryStart = target.find('?');
    if (queryStart == std::string::npos)
        return QString();
    // The "=" is part of the comparison, so url does not match url_long=. After a trailing "&" the
    // position equals the size, which compare still accepts. The first match wins, and "+" stays a
    // plus sign.
    const std::string wanted = key.toStdString() + "=";
    size_t at = queryStart + 1;
    while (at <= target.size()) {
        size_t end = target.find('&', at);
        if (end == std::string::npos)
            end = target.size();
        if (target.compare(at, wanted.size(), wanted) == 0) {
            const std::string raw = target.substr(at + wanted.size(), end - at - wanted.size());
            return QString::fromUtf8(QByteArray::fromPercentEncoding(QByteArray::fromStdString(raw)));
        }
        at = end + 1;
    }
    return QString();
}

} // namespace vessaro::test
