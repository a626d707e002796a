// Many requests under way: vessaro-cli through the example nginx site (TLS and
// HTTP/2) behind a proxy that puts a round trip between them, a service that
// answers out of order, a connection reset in the middle of a reply, and the
// connections plain HTTP/1.1 may open.
#include "cli_run.h"
#include "conversion.h"
#include "example_nginx.h"
#include "latency_proxy.h"
#include "line_server.h"
#include "test_http_server.h"
#include "web_fetch.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using vessaro::test::answer;
using vessaro::test::CliOptions;
using vessaro::test::CliRun;
using vessaro::test::ExampleNginx;
using vessaro::test::LatencyProxy;
using vessaro::test::LineServer;
using vessaro::test::numberedLines;
using vessaro::test::runCli;
using vessaro::test::shortUrlReply;
using vessaro::test::TestHttpServer;
using Reply = TestHttpServer::Reply;

namespace {

constexpr auto Delay = std::chrono::milliseconds(5);

// --tsv at the given parallel, trusting caFile when given.
CliRun runTsv(const QString &apiHost, int parallel, const QByteArray &input, const QString &caFile = {})
{
    CliOptions options;
    if (!caFile.isEmpty())
        options.environment << u"SSL_CERT_FILE="_s + caFile;
    return runCli({ u"--api-host"_s, apiHost, u"--app-key"_s, u"0123456789"_s, u"--tsv"_s, u"--parallel"_s,
                      QString::number(parallel) },
        input, options);
}

// The --tsv rows of lines from to to, each with its short URL http://s/S<line>.
QByteArray expectedRows(int from, int to)
{
    QByteArray rows;
    for (int i = from; i <= to; ++i)
        rows += QByteArray::number(i) + "\thttp://l.test/" + QByteArray::number(i) + "\thttp://s/S"
            + QByteArray::number(i) + "\t\n";
    return rows;
}

// Waits, with a deadline, until the server has been asked the given line.
void waitUntilAsked(LineServer &server, int line)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.asked(line) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// A reply of about a megabyte whose short URL is http://s/S<line>.
Reply largeReply(int line)
{
    return answer(200,
        "{\"url_short\":\"http://s/S" + QByteArray::number(line) + "\",\"url_long\":\"x\",\"padding\":\""
            + QByteArray(1 << 20, 'x') + "\"}");
}

// The service behind the example nginx site, with the proxy in front of
// nginx's https port.
class ThroughNginx : public testing::Test
{
protected:
    void start(LineServer::Answer answer)
    {
        if (!ExampleNginx::installed())
            GTEST_SKIP() << "nginx is not installed (scripts/test installs nginx-light)";
        ASSERT_TRUE(m_folder.isValid());
        m_server = std::make_unique<LineServer>(std::move(answer));
        m_nginx = std::make_unique<ExampleNginx>(m_folder.path(), m_server->server().port());
        ASSERT_EQ(m_nginx->problem(), "");
    }
    std::unique_ptr<LatencyProxy> proxy()
    {
        return std::make_unique<LatencyProxy>(m_nginx->httpsPort(), Delay);
    }
    static QString hostOf(const LatencyProxy &proxy) { return u"https://127.0.0.1:%1"_s.arg(proxy.port()); }
    CliRun run(const LatencyProxy &proxy, int parallel, const QByteArray &input)
    {
        return runTsv(hostOf(proxy), parallel, input, m_nginx->certificate());
    }

    QTemporaryDir m_folder;
    std::unique_ptr<LineServer> m_server;
    std::unique_ptr<ExampleNginx> m_nginx;
};

} // namespace

// Output and exit status are the same whatever the number of requests under
// way; at 256 they all share one connection, over HTTP/2.
TEST_F(ThroughNginx, SameOutputAndExitStatusAtEveryParallel)
{
    start([](int line, int) {
        return line % 97 == 0 ? answer(404, R"({"error":"no such"})") : shortUrlReply(line);
    });
    if (IsSkipped())
        return;
    QByteArray input = numberedLines(600);
    input.insert(0, "not a URL\n\n");
    struct Row
    {
        int parallel;
        int mostConnections;
    };
    const Row rows[] = { { 1, 1 }, { 16, 1 }, { 256, 1 } };
    std::optional<CliRun> first;
    for (const Row &row : rows) {
        SCOPED_TRACE("--parallel " + std::to_string(row.parallel));
        const qsizetype logBefore = m_nginx->shortenRequestsInLog().size();
        const auto through = proxy();
        const CliRun cli = run(*through, row.parallel, input);
        EXPECT_EQ(cli.exitCode, 3) << cli.err.toStdString();
        if (!first)
            first = cli;
        else
            EXPECT_EQ(cli, *first);
        EXPECT_EQ(through->acceptedConnections(), row.mostConnections);
        const QStringList log = m_nginx->shortenRequestsInLog().mid(logBefore);
        EXPECT_EQ(log.size(), 600);
        QSet<QString> connections;
        for (const QString &line : log) {
            EXPECT_TRUE(line.endsWith(u" HTTP/2.0"_s)) << line.toStdString();
            connections.insert(line.section(u' ', -2, -2));
        }
        EXPECT_EQ(connections.size(), row.mostConnections) << "connections that carried the requests";
    }
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->out.startsWith("1\tnot a URL\t\tpassed over"));
    EXPECT_TRUE(first->out.contains("\n99\thttp://l.test/97\t\tHTTP 404: no such\n"));
    EXPECT_TRUE(first->err.contains("6 of 600 lines gave no short URL")) << first->err.toStdString();
}

// Replies that come in another order than the lines were asked are still
// written in input order.
TEST_F(ThroughNginx, RepliesOutOfOrderAreWrittenInInputOrder)
{
    // Every tenth line answers only once the line 25 after it has been asked.
    LineServer *server = nullptr;
    start([&server](int line, int) {
        if (line % 10 == 1 && line + 25 <= 300)
            waitUntilAsked(*server, line + 25);
        return shortUrlReply(line);
    });
    if (IsSkipped())
        return;
    server = m_server.get();
    for (int parallel : { 16, 256 }) {
        SCOPED_TRACE("--parallel " + std::to_string(parallel));
        const auto through = proxy();
        const CliRun cli = run(*through, parallel, numberedLines(300));
        EXPECT_EQ(cli.exitCode, 0) << cli.err.toStdString();
        EXPECT_EQ(cli.out, expectedRows(1, 300));
    }
}

// A stream the server ends before any byte of its reply (as it does to
// those it will not take: refused, or sent after its GOAWAY) is asked again on
// the same connection or a new one, a few times: the line is not lost, and a
// shorten asked twice gives the same short URL. Past those tries it is the
// line's failure, told as any other.
TEST_F(ThroughNginx, AStreamEndedUnansweredIsAskedAgain)
{
    start([](int line, int attempt) {
        if ((line == 7 && attempt == 1) || line == 40)
            return answer(ExampleNginx::ResetStatus, {});
        return shortUrlReply(line);
    });
    if (IsSkipped())
        return;
    const CliRun cli = runTsv(m_nginx->httpsHost(), 16, numberedLines(30), m_nginx->certificate());
    EXPECT_EQ(cli.exitCode, 0) << cli.err.toStdString();
    EXPECT_EQ(cli.out, expectedRows(1, 30));
    EXPECT_EQ(m_server->asked(7), 2);
    EXPECT_EQ(m_server->asked(8), 1);

    const CliRun always = runTsv(m_nginx->httpsHost(), 16, numberedLines(50), m_nginx->certificate());
    EXPECT_EQ(always.exitCode, 1);
    EXPECT_EQ(always.out, expectedRows(1, 39));
    EXPECT_TRUE(always.err.contains("error 92: ")) << always.err.toStdString();
    EXPECT_TRUE(always.err.contains("stopped at line 40; 39 results were written"))
        << always.err.toStdString();
    EXPECT_EQ(m_server->asked(40), 1 + wm::RequestPool::MaxUnansweredRetries);
}

// nginx ends an HTTP/2 connection after 1,000 requests (keepalive_requests)
// with a GOAWAY, and streams sent meanwhile go again on a new connection: a
// list longer than that costs no line, and no line is asked twice.
TEST_F(ThroughNginx, ConnectionsThatReachTheirRequestLimitCostNoLine)
{
    start([](int line, int) { return shortUrlReply(line); });
    if (IsSkipped())
        return;
    for (int parallel : { 16, 256 }) {
        SCOPED_TRACE("--parallel " + std::to_string(parallel));
        const int askedBefore = m_server->asked(3500);
        const auto through = proxy();
        const CliRun cli = run(*through, parallel, numberedLines(3500));
        EXPECT_EQ(cli.exitCode, 0) << cli.err.toStdString();
        EXPECT_EQ(cli.out, expectedRows(1, 3500));
        EXPECT_EQ(m_server->asked(3500) - askedBefore, 1);
    }
}

// A connection reset in the middle of a reply ends the conversion at the
// first line it cost, as any failed request does: every line before it is
// written, none after it, and the counts say so.
TEST_F(ThroughNginx, AResetMidStreamEndsAtTheFirstLineItCost)
{
    start([](int line, int) { return line == 50 ? largeReply(line) : shortUrlReply(line); });
    if (IsSkipped())
        return;
    for (int parallel : { 1, 16, 256 }) {
        SCOPED_TRACE("--parallel " + std::to_string(parallel));
        const auto through = proxy();
        through->resetAfterReplyBytes(512 * 1024);
        const CliRun cli = run(*through, parallel, numberedLines(200));
        EXPECT_EQ(through->resets(), 1);
        EXPECT_EQ(cli.exitCode, 1) << cli.err.toStdString();
        const QRegularExpressionMatch stopped = QRegularExpression(
            u"stopped at line (\\d+); (\\d+) results? (?:was|were) written to standard output before it"_s)
                                                    .match(QString::fromUtf8(cli.err));
        ASSERT_TRUE(stopped.hasMatch()) << cli.err.toStdString();
        const int stopLine = stopped.captured(1).toInt();
        EXPECT_GE(stopLine, 1);
        EXPECT_LE(stopLine, 50) << "line 50's reply was cut";
        EXPECT_EQ(stopped.captured(2).toInt(), stopLine - 1);
        EXPECT_EQ(cli.out, expectedRows(1, stopLine - 1));
        if (parallel == 1) {
            EXPECT_EQ(stopLine, 50) << "one request at a time: only line 50 was under way";
        }
    }
}

// Over plain HTTP/1.1 each request under way has a connection of its own, and
// never more than 16 are open, whatever --parallel asks.
TEST(InFlight, PlainHttpOpensAtMostSixteenConnections)
{
    LineServer server([](int line, int) {
        Reply reply = shortUrlReply(line);
        reply.delay = std::chrono::milliseconds(line % 3);
        return reply;
    });
    const CliRun cli = runTsv(server.hostAndPort(), 256, numberedLines(1000));
    EXPECT_EQ(cli.exitCode, 0) << cli.err.toStdString();
    EXPECT_EQ(cli.out, expectedRows(1, 1000));
    EXPECT_LE(server.server().acceptedConnections(), 16);
    EXPECT_GE(server.server().acceptedConnections(), 2) << "requests did run side by side";
}

// The same reset over plain HTTP/1.1: only line 50's connection is cut, so
// the conversion stops exactly there.
TEST(InFlight, AResetOverPlainHttpStopsAtItsLine)
{
    LineServer server([](int line, int) { return line == 50 ? largeReply(line) : shortUrlReply(line); });
    LatencyProxy through(server.server().port(), Delay);
    through.resetAfterReplyBytes(512 * 1024);
    const CliRun cli = runTsv(u"127.0.0.1:%1"_s.arg(through.port()), 16, numberedLines(200));
    EXPECT_EQ(cli.exitCode, 1);
    EXPECT_EQ(cli.out, expectedRows(1, 49));
    EXPECT_TRUE(cli.err.contains("stopped at line 50; 49 results were written to standard output before it"))
        << cli.err.toStdString();
    EXPECT_EQ(server.asked(200), 0) << "lines after a failure are not all asked";
}

// A request waits for a connection only in the engine, never in libcurl's
// queue: there its stall clock would run before its request was even sent.
// Each reply takes 0.4 s and 16 run at once, so the last of 96 lines would
// have waited 2 s for a connection, twice the stall time-out.
TEST(InFlight, RequestsWaitingForAConnectionAreNotStalled)
{
    LineServer server([](int line, int) {
        Reply reply = shortUrlReply(line);
        reply.delay = std::chrono::milliseconds(400);
        return reply;
    });
    vessaro::ConversionOptions options;
    options.parallel = 256;
    options.fetch.stallTimeout = std::chrono::seconds(1);
    QStringList lines;
    for (int i = 1; i <= 96; ++i)
        lines << u"http://l.test/%1"_s.arg(i);
    const vessaro::ConversionResult result = vessaro::convertText(
        lines.join(u"\r\n"_s), vessaro::ShortUrlService { server.hostAndPort(), u"0123456789"_s }, options);
    EXPECT_FALSE(result.error) << result.error->description().toStdString();
    EXPECT_EQ(result.outcomes.size(), 96u);
    EXPECT_LE(server.server().acceptedConnections(), 16);
}

// Lines done ahead of one that has not answered are held until it does: how
// far the conversion runs ahead grows with --parallel, not with the input.
TEST(InFlight, LinesAheadOfAnUnansweredLineAreBounded)
{
    LineServer server([](int line, int) {
        Reply reply = shortUrlReply(line);
        if (line == 1)
            reply.behaviour = TestHttpServer::Behaviour::Silent;
        return reply;
    });
    vessaro::ConversionOptions options;
    options.parallel = 4;
    options.fetch.stallTimeout = std::chrono::seconds(1);
    QStringList lines;
    for (int i = 1; i <= 1000; ++i)
        lines << u"http://l.test/%1"_s.arg(i);
    const vessaro::ConversionResult result = vessaro::convertText(
        lines.join(u"\r\n"_s), vessaro::ShortUrlService { server.hostAndPort(), u"0123456789"_s }, options);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.stoppedAtLine, 1);
    EXPECT_GE(server.highestLineAsked(), 4);
    EXPECT_LE(server.highestLineAsked(), 16) << "four lines ahead per request under way";
}
