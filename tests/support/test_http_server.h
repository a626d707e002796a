#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vessaro::test {

// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks. It keeps
// connections alive, records every request target, counts the connections it
// accepts, and can misbehave on purpose.
class TestHttpServer
{
public:
    enum class Behaviour {
        Normal, // status, headers and body, connection kept alive
        ResetMidBody, // announces the body, sends half of it, then resets the connection
        Silent, // reads the request and never answers
        Stream, // no Content-Length: streamBytes bytes of 'x', then closes
        Drip, // status and headers at once, then the body one byte every dripInterval
    };

    struct Reply
    {
        int status = 200;
        QByteArray body;
        Behaviour behaviour = Behaviour::Normal;
        qint64 streamBytes = 0;
        QByteArray extraHeaders; // whole header lines, each ending in CR LF
        std::chrono::milliseconds delay { 0 }; // waited before the reply is sent
        std::chrono::milliseconds dripInterval { 0 };
    };

    using Handler = std::function<Reply(const std::string &target)>;

    explicit TestHttpServer(Handler handler);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer &) = delete;
    TestHttpServer &operator=(const TestHttpServer &) = delete;

    quint16 port() const { return m_port; }
    // "127.0.0.1:port", as the service host setting takes it.
    QString hostAndPort() const;
    QString baseUrl() const;

    std::vector<std::string> targets() const;
    int acceptedConnections() const { return m_accepted.load(); }

    // A handler that answers like the URL-shortening service: the short URL
    // is "http://t.test/" followed by the running number of the request.
    static Handler shorteningService();

private:
    void acceptLoop();
    void serve(int fd);
    void sendReply(int fd, const Reply &reply);

    Handler m_handler;
    int m_listenFd = -1;
    quint16 m_port = 0;
    std::atomic_bool m_stopping { false };
    std::atomic_int m_accepted { 0 };
    mutable std::mutex m_mutex;
    std::vector<std::string> m_targets;
    std::vector<int> m_connectionFds;
    std::vector<std::thread> m_connectionThreads;
    std::thread m_acceptThread;
};

// The value of key in the query of a request target, percent-decoded as UTF-8;
// empty when the key is missing.
QString queryValue(const std::string &target, const QString &key);

} // namespace vessaro::test
