// The conversion's outcomes against the loopback server: what each kind of
// reply makes of a line, parallel requests, stopping, and the two time-outs.
#include "conversion.h"
#include "error.h"
#include "error_numbers.h"
#include "line_server.h"
#include "outcome_text.h"
#include "reply_kinds.h"
#include "test_http_server.h"
#include "web_fetch.h"

#include <gtest/gtest.h>

#include <QCommandLineParser>
#include <QDateTime>
#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace vessaro;
using test::TestHttpServer;
using Reply = TestHttpServer::Reply;
using test::answer;
using test::LineServer;
using test::shortUrlReply;

namespace {

// Points a conversion at the given loopback server by its own host and port, so each test reaches
// the server it has just started. The second value is the same for all tests.
ShortUrlService serviceOf(const LineServer &server)
{
    return { server.hostAndPort(), u"0123456789"_s };
}

// "http://l.test/1" to "http://l.test/count", joined with CR LF.
QString numberedLines(int count)
{
    QStringList lines;
    for (int i = 1; i <= count; ++i)
        lines << u"http://l.test/%1"_s.arg(i);
    return lines.join(u"\r\n"_s);
}

// Limits short enough that a reply which stops ends in seconds, not minutes. One request at a time
// is the default, so that a test which counts requests knows which line comes next; a test
// overrides the limit that would get in its way.
ConversionOptions quickOptions(int parallel = 1)
{
    ConversionOptions options;
    options.parallel = parallel;
    options.fetch.connectTimeout = std::chrono::seconds(2);
    // A byte every 1.2 s stays well inside this, yet is below libcurl's
    // lowest speed limit (1 byte a second) throughout.
    options.fetch.stallTimeout = std::chrono::seconds(3);
    // Well above the stall limit, so a reply that falls silent meets the three seconds first and
    // this limit is left for replies that keep moving.
    options.fetch.totalTimeout = std::chrono::seconds(15);
    return options;
}

} // namespace

// The engine's outcome for each kind of reply (tests/support/reply_kinds.cpp),
// on line 1 of two; line 2 always gets a short URL.
TEST(ConvertText, EachKindOfReplyGivesItsOutcome)
{
    for (const test::ReplyKind &kind : test::replyKinds()) {
        SCOPED_TRACE(kind.name);
        LineServer server([&](int line, int attempt) {
            return line == 1 ? kind.reply(line, attempt) : shortUrlReply(line);
        });
        ConversionOptions options = quickOptions();
        // The table of kinds brings its own stall limit, which takes the place of the three
        // seconds set by quickOptions.
        options.fetch.stallTimeout = test::kReplyKindStall;
        std::vector<int> waits;
        options.retryNotice = [&](qsizetype line, int status, std::chrono::seconds wait) {
            EXPECT_EQ(line, 1);
            EXPECT_TRUE(status == 429 || status == 503);
            waits.push_back(int(wait.count()));
        };
        const ConversionResult result
            = convertText(u"http://l.test/1\r\nhttp://l.test/2"_s, serviceOf(server), options);
        EXPECT_EQ(server.asked(1), kind.asked);
        EXPECT_EQ(waits, kind.waits);
        if (kind.error == 0) {
            EXPECT_FALSE(result.error) << test::outcomeText(result);
            // ASSERT, since the indexing below would read past the end of a shorter list. It
            // leaves the whole test, so the kinds after this one are not tried.
            ASSERT_EQ(result.outcomes.size(), 2u);
            EXPECT_EQ(result.outcomes[0].shortUrl, kind.shortUrlOf(1));
            EXPECT_EQ(result.outcomes[0].reason(), kind.reason);
            EXPECT_EQ(result.outcomes[1].shortUrl, u"http://s/S2"_s);
        } else {
            ASSERT_TRUE(result.error) << test::outcomeText(result);
            EXPECT_EQ(result.error->number(), kind.error) << result.error->description().toStdString();
            EXPECT_TRUE(result.error->description().contains(kind.errorHas))
                << result.error->description().toStdString();
            EXPECT_EQ(result.stoppedAtLine, 1);
            EXPECT_TRUE(result.outcomes.empty());
            EXPECT_EQ(server.asked(2), 0) << "no line after the failure is asked";
        }
    }
}

// The server answers 429 each time, so every row reaches a wait. The notice records its length and
// sets the cancel flag, which is why the row of sixty seconds does not take a minute.
TEST(ConvertText, RetryAfterIsReadInBothFormsAndCappedAtAMinute)
{
    // Each wait is announced before it begins: the conversion is stopped there.
    struct Row
    {
        const char *name;
        QByteArray header;
        // Both ends are included. The number form is exact, but what is left until a date depends
        // on the clock when the reply is read.
        int lowest, highest;
    };
    // The date has whole seconds only: made at 10:00:00.9 it says 10:00:03, which is 2.1 s away
    // and less by the time the row runs, hence the range of 1 to 3. The C locale gives the English
    // day and month names that HTTP dates need.
    const QByteArray inThreeSeconds
        = QLocale::c()
              .toString(QDateTime::currentDateTimeUtc().addSecs(3), u"ddd, dd MMM yyyy hh:mm:ss 'GMT'"_s)
              .toLatin1();
    // In seconds, 7 stays 7 and 600 comes down to 60. Without the header the wait is one second.
    const Row rows[] = {
        { "seconds", "Retry-After: 7\r\n", 7, 7 },
        { "more than a minute", "Retry-After: 600\r\n", 60, 60 },
        { "an HTTP date", "Retry-After: " + inThreeSeconds + "\r\n", 1, 3 },
        { "none", "", 1, 1 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LineServer server([&](int, int) { return answer(429, "", row.header); });
        // A new flag for each row, as one left set would cancel the next conversion from the
        // start. The options hold only its address, so it has to outlive the call.
        std::atomic_bool cancel { false };
        ConversionOptions options = quickOptions();
        options.fetch.cancel = &cancel;
        // Below every row's lowest value, so a conversion that announces no wait fails the range
        // check.
        int announced = -1;
        options.retryNotice = [&](qsizetype, int, std::chrono::seconds wait) {
            announced = int(wait.count());
            cancel = true;
        };
        const ConversionResult result = convertText(u"http://l.test/1"_s, serviceOf(server), options);
        EXPECT_GE(announced, row.lowest);
        EXPECT_LE(announced, row.highest);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->number(), wm::CancelledError);
    }
}

TEST(ConvertText, AFailureKeepsEveryLineBeforeItAndStartsNoLaterLine)
{
    // The same expectations hold for one request at a time and for eight; only the bounds on
    // requests and connections grow with the number.
    for (int parallel : { 1, 8 }) {
        SCOPED_TRACE("parallel " + std::to_string(parallel));
        LineServer server([](int line, int) {
            Reply reply = shortUrlReply(line);
            if (line == 500)
                reply.behaviour = TestHttpServer::Behaviour::ResetMidBody;
            // Later lines hold their place while the reset is noticed.
            if (line > 500)
                reply.delay = std::chrono::milliseconds(300);
            return reply;
        });
        const ConversionResult result
            = convertText(numberedLines(1000), serviceOf(server), quickOptions(parallel));
        ASSERT_TRUE(result.error);
        // Only that there is an error number is checked, not which one the reset gives.
        EXPECT_NE(result.error->number(), 0);
        EXPECT_EQ(result.stoppedAtLine, 500);
        ASSERT_EQ(result.outcomes.size(), 499u);
        EXPECT_EQ(result.outcomes.front().shortUrl, u"http://s/S1"_s);
        EXPECT_EQ(result.outcomes.back().shortUrl, u"http://s/S499"_s);
        EXPECT_LE(server.highestLineAsked(), 500 + parallel - 1) << "only lines already under way went out";
        // Connections are reused from line to line. A thousand lines therefore need no more than 2
        // connections one at a time and 9 with eight in parallel.
        EXPECT_LE(server.server().acceptedConnections(), parallel + 1) << "one more after the reset";
    }
}

TEST(ConvertText, TheFirstFailingLineInInputOrderDecides)
{
    // Line 7 fails at once, line 5 only later: line 5 is the one reported.
    LineServer server([](int line, int) {
        if (line == 5) {
            Reply reply = answer(403, "{\"error\":\"wrong key\"}");
            reply.delay = std::chrono::milliseconds(300);
            return reply;
        }
        if (line == 7)
            return answer(401, "");
        // Later lines hold their place for a while, so that the lines started
        // before the failure is known are bounded by the requests under way.
        Reply reply = shortUrlReply(line);
        if (line > 8)
            reply.delay = std::chrono::milliseconds(300);
        return reply;
    });
    const ConversionResult result = convertText(numberedLines(40), serviceOf(server), quickOptions(8));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.stoppedAtLine, 5);
    EXPECT_EQ(result.outcomes.size(), 4u);
    EXPECT_TRUE(result.error->description().contains(u"wrong key"_s))
        << result.error->description().toStdString();
    EXPECT_LE(server.highestLineAsked(), 8 + 8) << "lines were started after the failure was known";
}

TEST(ConvertText, ParallelRequestsGiveTheSameOutcomesInInputOrder)
{
    const QString input = numberedLines(1000) + u"\r\nnot a URL\r\n\r\nhttps://l.test/1001"_s;
    std::vector<ConversionResult> results;
    for (int parallel : { 1, 8 }) {
        // A server for each run, so that requests counted in the first run cannot change the
        // replies of the second.
        LineServer server(test::mixedReply);
        results.push_back(convertText(input, serviceOf(server), quickOptions(parallel)));
        EXPECT_LE(server.server().acceptedConnections(), parallel);
        EXPECT_FALSE(results.back().error);
    }
    // The run with one request at a time is the measure. The text holds line number, long URL,
    // short URL and reason, so a swapped or missing outcome shows up as a difference.
    EXPECT_EQ(test::outcomeText(results[0]), test::outcomeText(results[1]));
    EXPECT_EQ(results[0].outcomes.size(), 1001u);
    EXPECT_EQ(results[1].passedOver, std::vector<qsizetype> { 1001 });
    EXPECT_EQ(results[0].shortUrls(), results[1].shortUrls());
}

TEST(ConvertText, CancelStopsAtTheLineUnderWayAndKeepsWhatCameBefore)
{
    for (int parallel : { 1, 4 }) {
        SCOPED_TRACE("parallel " + std::to_string(parallel));
        LineServer server([](int line, int) {
            if (line < 3)
                return shortUrlReply(line);
            Reply reply;
            reply.behaviour = TestHttpServer::Behaviour::Silent;
            return reply;
        });
        std::atomic_bool cancel { false };
        ConversionOptions options = quickOptions(parallel);
        // The silent replies would otherwise end in a stall time-out after three seconds, and the
        // error could be that one instead of the cancel.
        options.fetch.stallTimeout = std::chrono::seconds(60);
        options.fetch.cancel = &cancel;
        std::atomic_bool asked { false };
        std::thread canceller([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!(asked = server.asked(3) > 0) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            cancel = true;
        });
        const ConversionResult result = convertText(numberedLines(10), serviceOf(server), options);
        // Joined before any ASSERT can return from the test: destroying a std::thread that is
        // still joinable ends the program.
        canceller.join();
        EXPECT_TRUE(asked) << "line 3 never reached the server; the cancel came from the deadline";
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->number(), wm::CancelledError);
        if (parallel == 1) {
            EXPECT_EQ(result.stoppedAtLine, 3);
            EXPECT_EQ(result.shortUrls(), u"http://s/S1\r\nhttp://s/S2"_s);
        } else {
            // Replies to lines 1 and 2 may still be on their way when the stop comes.
            EXPECT_LE(result.stoppedAtLine, 3);
            EXPECT_EQ(qsizetype(result.outcomes.size()), result.stoppedAtLine - 1);
        }
    }
}

// After a stop the counts end at the stop line, as the window's message and
// the CLI's summary say them.
TEST(ConvertText, AfterAStopOnlyLinesBeforeItArePassedOver)
{
    LineServer server([](int line, int) {
        if (line < 4)
            return shortUrlReply(line);
        Reply reply;
        reply.behaviour = TestHttpServer::Behaviour::Silent;
        return reply;
    });
    std::atomic_bool cancel { false };
    ConversionOptions options = quickOptions();
    options.fetch.stallTimeout = std::chrono::seconds(60);
    options.fetch.cancel = &cancel;
    std::vector<qsizetype> passedOverSettled;
    // Gathers the passed-over lines as they are handed on, to check that the callback and the
    // result's own list end at the same place.
    options.settled = [&](const LineOutcome &line) {
        if (line.passedOver)
            passedOverSettled.push_back(line.inputLine);
    };
    std::thread canceller([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server.asked(4) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel = true;
    });
    const ConversionResult result = convertText(
        u"words 1\r\nhttp://l.test/2\r\nwords 3\r\nhttp://l.test/4\r\nwords 5\r\nhttp://l.test/6\r\nwords 7"_s,
        serviceOf(server), options);
    canceller.join();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->number(), wm::CancelledError);
    EXPECT_EQ(result.stoppedAtLine, 4);
    EXPECT_EQ(result.passedOver, (std::vector<qsizetype> { 1, 3 }));
    EXPECT_EQ(passedOverSettled, (std::vector<qsizetype> { 1, 3 }));
    EXPECT_EQ(result.settled, 1);
}

// Each line is handed on once it and every line before it are settled, in
// input order, while later lines are still under way.
TEST(ConvertText, SettledLinesAreHandedOnInInputOrderWhileLaterOnesRun)
{
    for (int parallel : { 1, 4 }) {
        SCOPED_TRACE("parallel " + std::to_string(parallel));
        std::atomic<qsizetype> lastSettled { 0 };
        std::atomic_bool lineTwoSeenFirst { false };
        LineServer server([&](int line, int) {
            if (line == 6) {
                // Not answered before line 2 is handed on (or twenty seconds).
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (lastSettled.load() < 2 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                lineTwoSeenFirst = lastSettled.load() >= 2;
            }
            Reply reply = line == 4 ? answer(404, "gone") : shortUrlReply(line);
            // Replies come back in another order than they were asked for.
            reply.delay = std::chrono::milliseconds((line * 37) % 5);
            return reply;
        });
        ConversionOptions options = quickOptions(parallel);
        // The callback is then the only place where the outcomes can be seen; the result still has
        // its count and the passed-over lines.
        options.keepOutcomes = false;
        std::vector<std::pair<qsizetype, bool>> handedOn;
        options.settled = [&](const LineOutcome &line) {
            handedOn.emplace_back(line.inputLine, line.passedOver);
            if (!line.passedOver)
                lastSettled = line.inputLine;
            EXPECT_EQ(line.shortUrl.isEmpty(), line.passedOver || line.inputLine == 4) << line.inputLine;
        };
        const ConversionResult result = convertText(
            u"http://l.test/1\r\nhttp://l.test/2\r\nwords\r\nhttp://l.test/4\r\n\r\nhttp://l.test/6\r\nend"_s,
            serviceOf(server), options);
        EXPECT_FALSE(result.error);
        EXPECT_TRUE(lineTwoSeenFirst) << "line 2 was held back until a later line was answered";
        const std::vector<std::pair<qsizetype, bool>> expected { { 1, false }, { 2, false }, { 3, true },
            { 4, false }, { 6, false }, { 7, true } };
        EXPECT_EQ(handedOn, expected);
        EXPECT_TRUE(result.outcomes.empty()) << "nothing kept when asked not to";
        EXPECT_EQ(result.settled, 4);
        EXPECT_EQ(result.passedOver, (std::vector<qsizetype> { 3, 7 }));
    }
}

// A line that cannot be handed on (standard output closed, say) ends the
// conversion there, and no later line is asked.
TEST(ConvertText, ALineThatCannotBeHandedOnEndsTheConversion)
{
    LineServer server([](int line, int) { return shortUrlReply(line); });
    ConversionOptions options = quickOptions();
    std::vector<qsizetype> handedOn;
    // An Error thrown here does not leave convertText: it becomes the result's error, with the
    // line being handed on as the stop line.
    options.settled = [&](const LineOutcome &line) {
        if (line.inputLine == 2)
            throw Error(OutputFailedError, u"cannot write"_s);
        handedOn.push_back(line.inputLine);
    };
    const ConversionResult result = convertText(numberedLines(50), serviceOf(server), options);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->number(), OutputFailedError);
    EXPECT_EQ(result.stoppedAtLine, 2);
    EXPECT_EQ(handedOn, std::vector<qsizetype> { 1 });
    EXPECT_EQ(result.shortUrls(), u"http://s/S1"_s);
    EXPECT_EQ(server.highestLineAsked(), 2);
}

TEST(ConvertText, TotalTimeOutEndsAReplyThatNeverStops)
{
    // Something arrives every 100 ms, so the reply never stalls, and the body is far too long to
    // finish in the time allowed. Only the total limit can end it.
    LineServer server([](int, int) {
        Reply reply = answer(200, QByteArray(100000, 'x'));
        reply.behaviour = TestHttpServer::Behaviour::Drip;
        reply.dripInterval = std::chrono::milliseconds(100);
        return reply;
    });
    ConversionOptions options = quickOptions();
    options.fetch.totalTimeout = std::chrono::seconds(2);
    const ConversionResult result = convertText(u"http://l.test/1"_s, serviceOf(server), options);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->number(), 28) << result.error->description().toStdString(); // libcurl's time-out
}

TEST(ConvertText, LinesAreNumberedOverTheWholeInput)
{
    LineServer server([](int line, int) { return line == 2 ? answer(404, "gone") : shortUrlReply(line); });
    const QString input = u"words\r\n\r\nhttp://l.test/1\r\n   \r\nHTTPS://l.test/2\r\n http://l.test/3"_s;
    const ConversionResult result = convertText(input, serviceOf(server), quickOptions());
    ASSERT_EQ(result.outcomes.size(), 2u);
    EXPECT_EQ(result.outcomes[0].inputLine, 3);
    EXPECT_EQ(result.outcomes[1].inputLine, 5);
    EXPECT_EQ(result.outcomes[1].longUrl, u"HTTPS://l.test/2"_s);
    EXPECT_EQ(result.outcomes[1].reason(), u"HTTP 404: gone"_s);
    EXPECT_EQ(result.passedOver, (std::vector<qsizetype> { 1, 6 }))
        << "blank lines are not counted as passed over";
    EXPECT_EQ(result.withoutShortUrl(), 1);
    // An outcome without a short URL keeps its place as an empty line, hence the line break at the
    // end.
    EXPECT_EQ(result.shortUrls(), u"http://s/S1\r\n"_s);
}

TEST(QualifiesForConversion, HttpAndHttpsInAnyCaseOnly)
{
    struct Row
    {
        QString line;
        bool qualifies;
    };
    const Row rows[] = {
        { u"http://a"_s, true }, { u"HTTP://a"_s, true }, { u"https://a"_s, true }, { u"HtTpS://a"_s, true },
        { u"https://"_s, true }, { u"https:/a"_s, false }, { u" https://a"_s, false },
        { u"\thttp://a"_s, false }, { u"httpss://a"_s, false }, { u"ftp://a"_s, false },
        { u"https"_s, false }, { u""_s, false },
        { u"ｈttps://a"_s, false }, // a full-width letter is no letter of the scheme
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line.toStdString());
        EXPECT_EQ(qualifiesForConversion(row.line), row.qualifies);
    }
}

TEST(ServiceMessage, ReadsTheServicesOwnWords)
{
    struct Row
    {
        const char *name;
        QString body, message;
    };
    // The members are tried by type as well as by name: in the third row "error" is a number, so
    // "message" is used. Other bodies are shown as text, with runs of white space made one space,
    // the ends trimmed, and anything over 200 characters cut and marked.
    const Row rows[] = {
        { "error.message", u"{\"error\":{\"message\":\"bad key\",\"code\":3}}"_s, u"bad key"_s },
        { "error as text", u"{\"error\":\"quota used up\"}"_s, u"quota used up"_s },
        { "message", u"{\"message\":\"try later\",\"error\":5}"_s, u"try later"_s },
        { "no known member: the body's start", u"{\"code\":5}"_s, u"{\"code\":5}"_s },
        { "plain text on one line", u"  Service\r\n\tdown \n"_s, u"Service down"_s },
        { "empty", u""_s, u""_s },
        { "long text is cut", QString(300, u'a'), QString(200, u'a') + u"…"_s },
        { "not JSON after all", u"{oops"_s, u"{oops"_s },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(serviceMessage(row.body), row.message);
    }
}

// --parallel first, then the environment's VESSARO_PARALLEL, then the build's
// value: the same rule in both programs.
TEST(ParallelFromOptions, CommandLineThenEnvironmentEachChecked)
{
    struct Row
    {
        const char *name;
        QStringList arguments;
        const char *environment; // nullptr: unset
        int expected; // 0: refused
    };
    // The range is 1 to 256. Set but empty is refused, not taken as unset, and a bad environment
    // does no harm when the command line gives a good value. The first row asks defaultParallel(),
    // as the build decides that number.
    const Row rows[] = {
        { "neither", {}, nullptr, ConversionOptions::defaultParallel() },
        { "the environment", {}, "8", 8 },
        { "the command line wins", { u"--parallel"_s, u"3"_s }, "8", 3 },
        { "a bad environment is refused", {}, "0", 0 },
        { "1000 in the environment", {}, "1000", 0 },
        { "letters in the environment", {}, "abc", 0 },
        { "empty in the environment", {}, "", 0 },
        { "a good command line over a bad environment", { u"--parallel"_s, u"2"_s }, "abc", 2 },
        { "the most", { u"--parallel"_s, u"256"_s }, nullptr, 256 },
        { "a bad command line", { u"--parallel"_s, u"257"_s }, nullptr, 0 },
    };
    const QByteArray saved = qgetenv("VESSARO_PARALLEL");
    // qgetenv gives an empty array both for an unset variable and for an empty one, so whether it
    // was set has to be kept apart.
    const bool wasSet = qEnvironmentVariableIsSet("VESSARO_PARALLEL");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.environment)
            qputenv("VESSARO_PARALLEL", row.environment);
        else
            qunsetenv("VESSARO_PARALLEL");
        QCommandLineParser parser;
        addParallelOption(parser);
        // The parser takes the first argument for the program's name and skips it, so one is put
        // in front of the row's own.
        ASSERT_TRUE(parser.parse(QStringList { u"vessaro"_s } + row.arguments));
        if (row.expected > 0) {
            EXPECT_EQ(parallelFromOptions(parser), row.expected);
        } else {
            try {
                parallelFromOptions(parser);
                // Reached only when nothing was thrown, that is, when a value to be refused was
                // taken.
                ADD_FAILURE() << "taken";
            } catch (const Error &error) {
                // The text must begin with the name of the source at fault, so that the user knows
                // whether to correct the option or the variable.
                EXPECT_EQ(error.number(), BadUsageError);
                EXPECT_TRUE(error.description().startsWith(
                    row.arguments.isEmpty() ? u"VESSARO_PARALLEL"_s : u"--parallel"_s))
                    << error.description().toStdString();
            }
        }
    }
    // The last row leaves the variable unset, which later tests in the same process would
    // otherwise see.
    if (wasSet)
        qputenv("VESSARO_PARALLEL", saved);
    else
        qunsetenv("VESSARO_PARALLEL");
}
