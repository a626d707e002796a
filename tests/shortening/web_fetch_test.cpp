/*
 * Runs page fetches and a whole shortening run over real sockets against a small local HTTP
 * server, and checks the text or the error number that comes back. A handler turns the target of a
 * request into a reply, and the server's own address goes into the URL or the service settings.
 * Failures arrive as a thrown Error, so the failure tests report a call that returns normally. A
 * server lives in the scope of its test or loop pass and so outlasts the call that uses it.
 */
#include "conversion.h"
#include "error.h"
#include "loopback_sockets.h"
#include "test_helpers.h"
#include "test_http_server.h"
#include "web_fetch.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <algorithm>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using namespace vessaro;
using test::TestHttpServer;

namespace {

// Short limits, so that a dead server costs a test seconds, not minutes.
wm::FetchOptions quickOptions()
{
    wm::FetchOptions options;
    options.connectTimeout = std::chrono::seconds(2);
    options.stallTimeout = std::chrono::seconds(1);
    return options;
}

TestHttpServer::Reply answer(int status, QByteArray body)
{
    TestHttpServer::Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// Throws unless fetching url fails with the given error number.
void expectFetchError(const QString &url, int number, const wm::FetchOptions &options = quickOptions())
{
    try {
        wm::GetPageText(url, options);
        // This records the failure and lets the caller go on, which the cancel test needs in order
        // to reach its join().
        ADD_FAILURE() << "no error for " << url.toStdString();
    } catch (const Error &e) {
        EXPECT_EQ(e.number(), number) << e.description().toStdString();
        EXPECT_FALSE(e.description().isEmpty());
    }
}

} // namespace

TEST(GetPageText, ReturnsTheBodyWhateverTheStatus)
{
    struct Case
    {
        const char *name;
        int status;
        QByteArray body;
        QString expected;
    };
    // The last body is written in two pieces because \xffb would be read as a single hex escape.
    // The byte FF cannot occur in UTF-8, so it alone becomes U+FFFD and the letters around it
    // survive.
    const Case cases[] = {
        { "200", 200, "{\"url_short\":\"A\"}", u"{\"url_short\":\"A\"}"_s },
        { "404", 404, "<h1>Not Found</h1>", u"<h1>Not Found</h1>"_s },
        { "500", 500, "oops", u"oops"_s },
        { "empty body", 200, "", u""_s },
        { "UTF-8 body", 200, "短网址 ok", u"短网址 ok"_s },
        { "invalid UTF-8 becomes U+FFFD", 200,
            "a\xff"
            "b",
            u"a\uFFFDb"_s },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server([&](const std::string &) { return answer(c.status, c.body); });
        const QString text = wm::GetPageText(server.baseUrl() + u"/x"_s, quickOptions());
        EXPECT_EQ(text, c.expected);
    }
}

TEST(GetPageText, FollowsRedirects)
{
    TestHttpServer server([](const std::string &target) {
        // Other targets answer 200, so "arrived" can only come from a second request; the 302
        // itself has an empty body.
        if (target == "/moved") {
            auto reply = answer(302, "");
            reply.extraHeaders = "Location: /there\r\n";
            return reply;
        }
        return answer(200, "arrived");
    });
    EXPECT_EQ(wm::GetPageText(server.baseUrl() + u"/moved"_s, quickOptions()), u"arrived"_s);
}

namespace {

// A failure of the transfer: what the server does, the URL asked for ("%1"
// stands for the server's port, or a closed port where there is no server),
// and the error numbers it may end in.
struct FailureRow
{
    const char *name;
    TestHttpServer::Handler server; // none: nobody listens
    QString url;
    std::vector<int> numbers;
    qint64 maxBodyBytes = wm::FetchOptions().maxBodyBytes;
};

void PrintTo(const FailureRow &row, std::ostream *out)
{
    *out << row.name;
}

TestHttpServer::Reply misbehaving(
    TestHttpServer::Behaviour behaviour, QByteArray body, qint64 streamBytes = 0)
{
    TestHttpServer::Reply reply = answer(200, std::move(body));
    reply.behaviour = behaviour;
    reply.streamBytes = streamBytes;
    return reply;
}

class FetchFailureTest : public testing::TestWithParam<FailureRow>
{
};

} // namespace

TEST_P(FetchFailureTest, IsAnErrorWithNumberAndDescription)
{
    const FailureRow &row = GetParam();
    // Filled only for rows with a handler. It is declared outside the if so that the server keeps
    // running until the fetch is over.
    std::optional<TestHttpServer> server;
    if (row.server)
        server.emplace(row.server);
    const test::RefusingPort closed;
    // arg() is called only where the URL holds %1, because Qt prints a warning for a string
    // without a place marker, such as the ftp URL.
    const QString url
        = row.url.contains(u"%1"_s) ? row.url.arg(server ? int(server->port()) : closed.port()) : row.url;
    wm::FetchOptions options = quickOptions();
    options.maxBodyBytes = row.maxBodyBytes;
    try {
        wm::GetPageText(url, options);
        ADD_FAILURE() << "no error for " << url.toStdString();
    } catch (const Error &e) {
        EXPECT_NE(std::ranges::find(row.numbers, e.number()), row.numbers.end())
            << e.number() << ": " << e.description().toStdString();
        EXPECT_FALSE(e.description().isEmpty());
    }
}

// libcurl's numbers: 7 couldn't connect; 18 partial file, 52 empty reply or 56
// receive error, depending on how much arrived before the reset; 28 timed out;
// 3 malformed URL; 1 protocol not allowed.
INSTANTIATE_TEST_SUITE_P(Failures, FetchFailureTest,
    testing::Values(FailureRow { "NobodyListens", {}, u"http://127.0.0.1:%1/"_s, { 7 } },
        FailureRow { "ResetMidBody",
            [](const std::string &) {
                return misbehaving(TestHttpServer::Behaviour::ResetMidBody, QByteArray(100000, 'r'));
            },
            u"http://127.0.0.1:%1/"_s, { 18, 52, 56 } },
        FailureRow { "SilentServer", test::silent(), u"http://127.0.0.1:%1/"_s, { 28 } },
        FailureRow { "AnnouncedBodyTooLarge",
            [](const std::string &) { return answer(200, QByteArray(5000, 'a')); }, u"http://127.0.0.1:%1/"_s,
            { wm::ReplyTooLargeError }, 1000 },
        FailureRow { "StreamedBodyTooLarge",
            [](const std::string &) {
                // This makes 17,825,792 bytes, with no fixed body. The row sets no limit of its
                // own, so the amount must stay above the default maxBodyBytes.
                return misbehaving(TestHttpServer::Behaviour::Stream, {}, 17 * 1024 * 1024);
            },
            u"http://127.0.0.1:%1/"_s, { wm::ReplyTooLargeError } },
        FailureRow { "MalformedUrl", {}, u"http://127.0.0.1:%1/ bad url"_s, { 3 } },
        FailureRow { "ProtocolNotAllowed", {}, u"ftp://127.0.0.1/"_s, { 1 } }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(GetPageText, CancelEndsARequestToASilentServer)
{
    TestHttpServer silent(test::silent());
    std::atomic_bool cancel { false };
    wm::FetchOptions options; // the long built-in stall time-out
    // The options keep only the address, so the flag has to outlive the fetch. It is atomic
    // because the canceller sets it while this thread is fetching.
    options.cancel = &cancel;
    std::atomic_bool asked { false };
    std::thread canceller([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Each pass stores in asked whether a request has arrived, and only then looks at the
        // clock. Both ways out of the loop lead to setting cancel, so a request that never arrives
        // is still called off after about 30 seconds.
        while (!(asked = !silent.targets().empty()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cancel = true;
    });
    // With quickOptions() the stall limit of one second could end the fetch first, with the
    // time-out number instead of CancelledError.
    expectFetchError(silent.baseUrl() + u"/"_s, wm::CancelledError, options);
    canceller.join();
    EXPECT_TRUE(asked) << "the request never reached the server; the cancel came from the deadline";
}

TEST(ChkTheUrlOverHttp, SendsEachLineAsOneDecodedValueOverOneConnection)
{
    TestHttpServer server(TestHttpServer::shorteningService());
    const ShortUrlService service { server.hostAndPort(), u"0123456789"_s };
    // Several lines hold characters that would break an unescaped query: & starts a new parameter
    // and # cuts off the rest. The lone LF must not split its line, since the lines are joined by
    // CR LF.
    const QStringList lines = {
        u"http://a.test/?x=1&y=2"_s,
        u"http://a.test/page#top"_s,
        u"http://a.test/what?is?this"_s,
        u"http://a.test/with space"_s,
        u"http://a.test/中文"_s,
        u"http://a.test/lone\nLF"_s,
    };
    const QString result = chkTheUrl(lines.join(u"\r\n"_s), service);

    QStringList expected;
    for (int i = 1; i <= lines.size(); ++i)
        expected << u"http://t.test/%1"_s.arg(i);
    EXPECT_EQ(result, expected.join(u"\r\n"_s));

    const auto targets = server.targets();
    ASSERT_EQ(targets.size(), size_t(lines.size()));
    for (int i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(targets[size_t(i)]);
        EXPECT_EQ(targets[size_t(i)].rfind("/short_url/shorten.json?", 0), 0u);
        EXPECT_EQ(test::queryValue(targets[size_t(i)], u"source"_s), u"0123456789"_s);
        EXPECT_EQ(test::queryValue(targets[size_t(i)], u"url_long"_s), lines[i]);
    }
    EXPECT_EQ(server.acceptedConnections(), 1);
}
