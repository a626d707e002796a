/*
 * Runs the converter as a user would and checks its exit status, both output streams and, where a
 * local HTTP server stands in for the service, the requests that arrived. Tests with a server pass
 * its address through --api-host and read the recorded targets by index, so they depend on
 * requests arriving in input order. A key meant for the environment goes through the local runCli,
 * which turns it into an option of the shared one.
 */
#include "cli_run.h"
#include "loopback_sockets.h"
#include "test_http_server.h"

#include <gtest/gtest.h>

#include <QProcess>

using namespace Qt::Literals::StringLiterals;
using vessaro::test::CliOptions;
using vessaro::test::CliRun;
using vessaro::test::runCli;
using vessaro::test::TestHttpServer;

namespace {

// With the key, when given, in VESSARO_APP_KEY.
CliRun runCli(const QStringList &arguments, const QByteArray &input, const QString &appKeyInEnvironment)
{
    // A QString as third argument selects this overload; calls with two arguments go to the shared
    // runCli, whose options have a default. An empty key leaves the variable unset rather than set
    // to nothing.
    CliOptions options;
    if (!appKeyInEnvironment.isEmpty())
        options.environment << u"VESSARO_APP_KEY="_s + appKeyInEnvironment;
    return vessaro::test::runCli(arguments, input, options);
}

} // namespace

TEST(VessaroCli, ConvertsStandardInputOverOneConnection)
{
    TestHttpServer server(TestHttpServer::shorteningService());
    const CliRun run = runCli({ u"--api-host"_s, server.hostAndPort(), u"--app-key"_s, u"0123456789"_s },
        "http://a.test/1\r\nnot a url\nHTTP://a.test/2\n\nhttp://a.test/3");
    EXPECT_EQ(run.exitCode, 3) << "a non-blank line was passed over: " << run.err.toStdString();
    EXPECT_EQ(run.out.toStdString(), "http://t.test/1\nhttp://t.test/2\nhttp://t.test/3\n");
    EXPECT_EQ(run.err.toStdString(),
        "1 non-blank line was passed over, not being http:// or https:// addresses: line 2\n")
        << "no progress when standard error is no terminal";
    EXPECT_EQ(server.acceptedConnections(), 1);
    ASSERT_EQ(server.targets().size(), 3u);
    // The scheme is recognised in capitals, yet the URL is sent on as it was written.
    EXPECT_EQ(vessaro::test::queryValue(server.targets()[1], u"url_long"_s), u"HTTP://a.test/2"_s);
    EXPECT_EQ(vessaro::test::queryValue(server.targets()[0], u"source"_s), u"0123456789"_s);
}

// The key can come from the environment, out of sight of the process list; a
// key on the command line still wins, and a bad one is refused like an option.
TEST(VessaroCli, AppKeyFromTheEnvironment)
{
    TestHttpServer server(TestHttpServer::shorteningService());
    const CliRun fromEnvironment
        = runCli({ u"--api-host"_s, server.hostAndPort() }, "http://a.test/1\n", u"0987654321"_s);
    EXPECT_EQ(fromEnvironment.exitCode, 0) << fromEnvironment.err.toStdString();
    const CliRun commandLineWins
        = runCli({ u"--api-host"_s, server.hostAndPort(), u"--app-key"_s, u"1111111111"_s },
            "http://a.test/2\n", u"0987654321"_s);
    EXPECT_EQ(commandLineWins.exitCode, 0) << commandLineWins.err.toStdString();
    // Asserted, since the lines below index both targets.
    ASSERT_EQ(server.targets().size(), 2u);
    EXPECT_EQ(vessaro::test::queryValue(server.targets()[0], u"source"_s), u"0987654321"_s);
    EXPECT_EQ(vessaro::test::queryValue(server.targets()[1], u"source"_s), u"1111111111"_s);

    const CliRun badKey = runCli({ u"--api-host"_s, server.hostAndPort() }, "http://a.test/3\n", u"12345"_s);
    EXPECT_NE(badKey.exitCode, 0);
    EXPECT_TRUE(badKey.out.isEmpty());
    EXPECT_FALSE(badKey.err.contains("12345")) << "the key is never printed";
    EXPECT_EQ(server.targets().size(), 2u) << "nothing is sent with a bad key";
}

TEST(VessaroCli, EmptyResultsKeepTheirLines)
{
    // The answer depends on the long URL alone: "keep" gets a short URL, anything else gets JSON
    // without one.
    TestHttpServer server([](const std::string &target) {
        TestHttpServer::Reply reply;
        reply.body = target.find("keep") != std::string::npos
            ? QByteArray("{\"url_short\":\"http://s/S\",\"url_long\":\"L\"}")
            : QByteArray("{\"error\":1}");
        return reply;
    });
    const CliRun run = runCli({ u"--api-host"_s, server.hostAndPort() },
        "http://drop\nhttp://keep\nhttp://drop\nhttp://keep\nhttp://drop\n");
    EXPECT_EQ(run.exitCode, 3) << "lines gave no short URL";
    EXPECT_EQ(run.out.toStdString(), "http://s/S\n\nhttp://s/S\n\n");
}

TEST(VessaroCli, FailuresGoToStandardErrorWithTheirNumber)
{
    // The exit status separates the cases: 1 when the connection fails, 2 when an option is
    // refused.
    const vessaro::test::RefusingPort closed;
    const CliRun refused = runCli({ u"--api-host"_s, u"127.0.0.1:%1"_s.arg(closed.port()) }, "http://a\n");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.out.isEmpty());
    EXPECT_TRUE(refused.err.startsWith("error 7: ")) << refused.err.toStdString();

    const CliRun badKey = runCli({ u"--app-key"_s, u"12345"_s }, "http://a\n");
    EXPECT_EQ(badKey.exitCode, 2);
    EXPECT_TRUE(badKey.err.startsWith("error ")) << badKey.err.toStdString();
    EXPECT_FALSE(badKey.err.contains("12345")) << "the key is never repeated";

    // A host that carries a path and a query would pull the service's own path into the value of
    // x.
    const CliRun badHost = runCli({ u"--api-host"_s, u"a.test/steal?x="_s }, "http://a\n");
    EXPECT_EQ(badHost.exitCode, 2);
}
