/*
 * Turns each request into a call of the given answer function, with the line number parsed from
 * the end of the request's url_long and a count of how often that line has been asked.
 */
#include "line_server.h"

using namespace Qt::Literals::StringLiterals;

namespace vessaro::test {

TestHttpServer::Reply answer(int status, QByteArray body, QByteArray headers)
{
    TestHttpServer::Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.extraHeaders = std::move(headers);
    return reply;
}

TestHttpServer::Reply shortUrlReply(int line)
{
    return answer(200, "[{\"url_short\":\"http://s/S" + QByteArray::number(line) + "\",\"url_long\":\"x\"}]");
}

LineServer::LineServer(Answer answer)
    : m_answer(std::move(answer))
    , m_server([this](const std::string &target) {
        const int line = queryValue(target, u"url_long"_s).section(u'/', -1).toInt();
        int attempt;
        {
            // The lock covers the count alone and is released before m_answer runs, so an answer
            // may call asked() without deadlock.
            std::lock_guard lock(m_mutex);
            attempt = ++m_asked[line];
        }
        return m_answer(line, attempt);
    })
{
}

int LineServer::asked(int line)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_asked.find(line);
    return found == m_asked.end() ? 0 : found->second;
}

int LineServer::highestLineAsked()
{
    std::lock_guard lock(m_mutex);
    return m_asked.empty() ? 0 : m_asked.rbegin()->first;
}

} // namespace vessaro::test
