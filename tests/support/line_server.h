#pragma once

#include "test_http_server.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>
#include <mutex>

namespace vessaro::test {

// A reply with a status, a body and extra header lines (each ending in CR LF).
TestHttpServer::Reply answer(int status, QByteArray body, QByteArray headers = {});
// A 200 reply whose short URL is "http://s/S<line>".
TestHttpServer::Reply shortUrlReply(int line);

// A loopback service for inputs whose long URLs end in their line number
// ("http://l.test/7"): each request is answered by line and by how often that
// line has been asked, so a table of replies can say what line N gets on try K.
class LineServer
{
public:
    using Answer = std::function<TestHttpServer::Reply(int line, int attempt)>;
    explicit LineServer(Answer answer);

    // How often a line has been asked; 0 when never.
    int asked(int line);
    // The highest line number asked so far; 0 when none.
    int highestLineAsked();
    QString hostAndPort() const { return m_server.hostAndPort(); }
    TestHttpServer &server() { return m_server; }
    const TestHttpServer &server() const { return m_server; }

private:
    Answer m_answer;
    std::mutex m_mutex;
    std::map<int, int> m_asked;
    TestHttpServer m_server;
};

} // namespace vessaro::test
