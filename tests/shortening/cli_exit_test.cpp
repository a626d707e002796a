// vessaro-cli as a script sees it: exit status, standard output and standard
// error for each kind of reply, parallel runs, --tsv, files and bad input.
#include "cli_run.h"
#include "line_server.h"
#include "reply_kinds.h"
#include "test_http_server.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <map>
#include <mutex>

using namespace Qt::Literals::StringLiterals;
using vessaro::test::TestHttpServer;
using Reply = TestHttpServer::Reply;
using vessaro::test::answer;
using vessaro::test::CliOptions;
using vessaro::test::CliRun;
using vessaro::test::LineServer;
using vessaro::test::numberedLines;
using vessaro::test::shortUrlReply;

namespace {

// Puts the test's own server in place of the converter's API host, so the requests of a run land
// in that server's counters. Callers join these arguments with their own.
QStringList hostArguments(const LineServer &server)
{
    return { u"--api-host"_s, server.hostAndPort() };
}

// Only the rarer settings have defaults, so most tests pass just arguments and input. The last two
// parameters are in the opposite order to the fields of CliOptions.
CliRun runCli(const QStringList &arguments, const QByteArray &input, const QString &standardOutputFile = {},
    const QStringList &environment = {})
{
    return vessaro::test::runCli(arguments, input, CliOptions { environment, standardOutputFile });
}

// Runs the converter through the shell, for redirections QProcess cannot make.
CliRun runInShell(const QString &redirections, const QStringList &arguments)
{
    // With sh -c, the first word after the script becomes $0 and the rest become $@, so the
    // converter's path and its arguments reach exec whole, spaces included. exec replaces the
    // shell, so the exit code read below is the converter's own. The redirections are part of the
    // script text, which is what lets a caller pass a here-document. Nothing is written to
    // standard input from here, so the redirections have to settle where it comes from.
    QProcess process;
    process.start(u"/bin/sh"_s,
        QStringList { u"-c"_s, u"exec \"$0\" \"$@\" "_s + redirections, QStringLiteral(VESSARO_CLI_PATH) }
            + arguments);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a time-out
    // the values returned below are not those of a finished run.
    EXPECT_TRUE(process.waitForFinished(60000));
    return { process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError() };
}

// Both ends are included: 1 and 499 give 499 lines, S1 to S499, each with its line end. A from
// above to gives an empty array.
QByteArray expectedShortUrls(int from, int to)
{
    QByteArray lines;
    for (int i = from; i <= to; ++i)
        lines += "http://s/S" + QByteArray::number(i) + "\n";
    return lines;
}

} // namespace

// Each kind of reply (tests/support/reply_kinds.cpp) on line 2 of three, as
// the engine's outcome for it comes out of the converter: a line that goes on
// is its short URL or an empty line, and the lines without one are counted on
// standard error (exit status 3); an error ends the conversion with its number
// after the results before it (exit status 1). Kinds that end by the stall
// time-out are left out: the converter's is the build's, 30 s.
TEST(VessaroCliExit, EachKindOfReplyHasItsStatusMessageAndKeptResults)
{
    for (const vessaro::test::ReplyKind &kind : vessaro::test::replyKinds()) {
        if (kind.endsByStall)
            continue;
        SCOPED_TRACE(kind.name);
        LineServer server([&](int line, int attempt) {
            return line == 2 ? kind.reply(line, attempt) : shortUrlReply(line);
        });
        const CliRun run = runCli(hostArguments(server), numberedLines(3));
        EXPECT_EQ(server.asked(2), kind.asked);
        if (kind.error == 0) {
            // A kind without a short URL makes the middle string empty, which leaves S1, an empty
            // line and S3: the third result stays on the third line.
            EXPECT_EQ(run.out.toStdString(),
                "http://s/S1\n" + kind.shortUrlOf(2).toStdString() + "\nhttp://s/S3\n");
            // An empty reason marks a kind that gives a short URL, so the run must be a clean 0
            // with nothing on standard error. Otherwise the whole summary is compared, not just a
            // part.
            if (kind.reason.isEmpty()) {
                EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
                EXPECT_EQ(run.err.toStdString(), "");
            } else {
                EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
                EXPECT_EQ(run.err.toStdString(),
                    "1 of 3 lines gave no short URL: line 2 (" + kind.reason.toStdString() + ")\n");
            }
        } else {
            EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
            EXPECT_EQ(run.out.toStdString(), "http://s/S1\n");
            // The colon and space after the number are part of the match, so that error 12 would
            // not pass for error 123.
            EXPECT_TRUE(run.err.startsWith(QByteArray("error " + QByteArray::number(kind.error) + ": ")))
                << run.err.toStdString();
            for (const QString &part :
                { kind.errorHas,
                    u"The conversion stopped at line 2; 1 result was written to standard output before it."_s })
                EXPECT_TRUE(run.err.contains(part.toUtf8()))
                    << run.err.toStdString() << " lacks " << part.toStdString();
        }
    }
}

// A reset in the middle of a reply on line 500 of 1,000 ends the conversion
// there, with the 499 results before it kept.
TEST(VessaroCliExit, AResetAtLine500KeepsThe499ResultsBeforeIt)
{
    LineServer server(vessaro::test::resetMidBodyAt(500));
    const CliRun run = runCli(hostArguments(server), numberedLines(1000));
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    // The whole output is compared, so a missing, doubled or misplaced result among the 499 shows
    // as well as a wrong count.
    EXPECT_EQ(run.out.toStdString(), expectedShortUrls(1, 499).toStdString());
    EXPECT_TRUE(run.err.startsWith("error ")) << run.err.toStdString();
    EXPECT_TRUE(
        run.err.contains("stopped at line 500; 499 results were written to standard output before it."))
        << run.err.toStdString();
}

TEST(VessaroCliExit, ParallelOutputIsByteIdenticalToOneAtATime)
{
    // The input mixes a line that is no address, a thousand numbered ones and a last one with
    // https and a CR LF end. That makes 1,001 addresses to ask for.
    QByteArray input = "# a list\n" + numberedLines(1000) + "\nhttps://l.test/1001\r\n";
    for (const QStringList &extra : { QStringList {}, QStringList { u"--tsv"_s } }) {
        SCOPED_TRACE(extra.join(u' ').toStdString());
        // Filled in the order of the loop below: index 0 is the run with one request at a time,
        // index 1 the run with eight.
        std::vector<CliRun> runs;
        for (const char *parallel : { "1", "8" }) {
            LineServer server(vessaro::test::mixedReply);
            runs.push_back(runCli(hostArguments(server)
                    + QStringList { u"--parallel"_s, QString::fromLatin1(parallel) } + extra,
                input));
            // The limit holds for connections, not only for requests under way. With --parallel 1
            // all 1,003 requests must therefore share a single connection.
            EXPECT_LE(server.server().acceptedConnections(), QByteArray(parallel).toInt());
            // One request for each of the 1,001 addresses and two more, the same at both settings.
            // The server is made inside the loop so that the second run does not add to the first
            // one's count.
            EXPECT_EQ(server.server().targets().size(), 1001u + 2u);
        }
        // Pins the status of the first run to 3, lines without a short URL; without this, two runs
        // that failed alike would pass the comparisons below.
        EXPECT_EQ(runs[0].exitCode, 3);
        EXPECT_EQ(runs[1].exitCode, runs[0].exitCode);
        EXPECT_EQ(runs[1].out, runs[0].out) << "byte for byte";
        EXPECT_EQ(runs[1].err, runs[0].err);
        // With --tsv the passed-over first line has its row too.
        EXPECT_EQ(runs[0].out.count('\n'), extra.isEmpty() ? 1001 : 1002);
    }
}

TEST(VessaroCliExit, TsvRowsLineUpWithTheInput)
{
    LineServer server([](int line, int) {
        return line == 3 ? answer(404, "{\"error\":\"no\\tsuch\"}") : shortUrlReply(line);
    });
    const CliRun run = runCli(hostArguments(server) + QStringList { u"--tsv"_s },
        "http://l.test/1\nnot a URL\r\n\nHTTPS://l.test/3\rhttp://a\tb/4\n");
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    // Each row holds the input line number, the address, the short URL and the reason, with the
    // tab kept where a field is empty. The empty third line has no row but is still counted, so
    // the numbers go from 2 to 4. A tab inside a field would break the columns: the one in the
    // address is written as \t, and the one in the server's message becomes a space.
    EXPECT_EQ(run.out.toStdString(),
        "1\thttp://l.test/1\thttp://s/S1\t\n"
        "2\tnot a URL\t\tpassed over: not an http:// or https:// address\n"
        "4\tHTTPS://l.test/3\t\tHTTP 404: no such\n"
        "5\thttp://a\\tb/4\thttp://s/S4\t\n");
}

// --columns without --tsv: the short URLs as ever (a line without one leaves
// no trace before the first, an empty line after it), and the summary names
// each bad column's line with its reason.
TEST(VessaroCliExit, ColumnsWithoutTsvGiveTheShortUrlsAndNameEachBadLine)
{
    TestHttpServer server([](const std::string &target) {
        const QString alias = vessaro::test::queryValue(target, u"alias"_s);
        const QString name
            = alias.isEmpty() ? u"C"_s + vessaro::test::queryValue(target, u"url_long"_s).right(1) : alias;
        return answer(200, (u"{\"url_short\":\"http://s/"_s + name + u"\",\"url_long\":\"x\"}"_s).toUtf8());
    });
    const CliRun run = runCli({ u"--api-host"_s, server.hostAndPort(), u"--columns"_s },
        "http://l.test/1\tab\nhttp://l.test/2\tname-two\nhttp://l.test/3\t\t\t0\nhttp://l.test/4\n");
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    EXPECT_EQ(run.out.toStdString(), "http://s/name-two\n\nhttp://s/C4\n");
    EXPECT_EQ(run.err.toStdString(),
        "2 of 4 lines gave no short URL: line 1 (bad alias \"ab\" in column 2: not 3 to 64 of A-Z a-z 0-9 _ "
        "-), "
        "line 3 (bad max_visits \"0\" in column 4: not a whole number from 1)\n");
    EXPECT_EQ(server.targets().size(), 2u) << "the bad lines are not asked";
}

TEST(VessaroCliExit, FilesAreReadInTurnAndCheckedBeforeAnythingIsSent)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Returns the full path, which the tests pass as an argument and look for in messages. The
    // QFile closes as the lambda returns, so the bytes are on file before the converter starts.
    const auto write = [&](const char *name, const QByteArray &bytes) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    };
    // Has no line end at its close, so the last address here and the first of the next file must
    // still be taken as two lines.
    const QString first = write("first.txt", "http://l.test/1\nhttp://l.test/2");
    const QString second = write("second.txt", "http://l.test/3\r\nwords\r\n");
    const QString broken = write("broken.txt", "http://l.test/5\nhttp://l.test/\xc3\x28\n");
    LineServer server([](int line, int) { return shortUrlReply(line); });

    // Standard input holds an address ending in 9, so an S9 in the output would show that it had
    // been read.
    const CliRun both = runCli(hostArguments(server) + QStringList { first, second }, "http://l.test/9\n");
    EXPECT_EQ(both.exitCode, 3);
    EXPECT_EQ(both.out, "http://s/S1\nhttp://s/S2\nhttp://s/S3\n")
        << "standard input is not read when files are named";
    EXPECT_TRUE(both.err.contains(QByteArray(second.toUtf8() + " line 2"))) << both.err.toStdString();

    // - is standard input, read where it is named.
    const CliRun dash
        = runCli(hostArguments(server) + QStringList { first, u"-"_s, second }, "http://l.test/9");
    EXPECT_EQ(dash.exitCode, 3) << dash.err.toStdString();
    EXPECT_EQ(dash.out, "http://s/S1\nhttp://s/S2\nhttp://s/S9\nhttp://s/S3\n");
    EXPECT_TRUE(dash.err.contains(QByteArray(second.toUtf8() + " line 2"))) << dash.err.toStdString();

    // The server has already answered the two runs above, so the check at the end compares with
    // this count and not with zero.
    const size_t before = server.server().targets().size();
    // The good file comes first on purpose. If files were checked only as their turn came, its two
    // addresses would be sent before the broken one was found.
    const CliRun invalid = runCli(hostArguments(server) + QStringList { first, broken }, {});
    EXPECT_EQ(invalid.exitCode, 2);
    EXPECT_TRUE(invalid.out.isEmpty());
    EXPECT_TRUE(invalid.err.contains(QByteArray("Line 2 of " + broken.toUtf8() + " is not UTF-8")))
        << invalid.err.toStdString();
    const CliRun missing
        = runCli(hostArguments(server) + QStringList { first, dir.filePath(u"none.txt"_s) }, {});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_TRUE(missing.err.startsWith("error 1103: ")) << missing.err.toStdString();
    EXPECT_EQ(server.server().targets().size(), before) << "nothing is sent for bad input";
}

TEST(VessaroCliExit, BadUsageAndBadInputExitTwoAndSendNothing)
{
    LineServer server([](int line, int) { return shortUrlReply(line); });
    // errStart is only the beginning of the expected message, so a row can be as strict as it
    // needs to be. environment comes last with a default, so that rows without it can leave it
    // out.
    struct Row
    {
        const char *name;
        QStringList arguments;
        QByteArray input;
        QByteArray errStart;
        QStringList environment = {};
    };
    const Row rows[] = {
        { "unknown option", { u"--bogus"_s }, "http://l.test/1\n", "error 1104: " },
        { "--parallel 0", { u"--parallel"_s, u"0"_s }, "http://l.test/1\n", "error 1104: " },
        { "--parallel 257", { u"--parallel"_s, u"257"_s }, "http://l.test/1\n", "error 1104: " },
        { "--parallel with letters", { u"--parallel"_s, u"8x"_s }, "http://l.test/1\n", "error 1104: " },
        { "--parallel without a value", { u"--parallel"_s }, "http://l.test/1\n", "error 1104: " },
        { "invalid UTF-8 on line 3", {}, "http://l.test/1\r\nhttp://l.test/2\rhttp://l.test/\xff\n",
            "error 1103: Line 3 of standard input is not UTF-8 text; nothing was sent.\n" },
        { "an overlong encoding", {}, "http://l.test/\xc0\xaf\n", "error 1103: Line 1 of standard input" },
        { "a lone surrogate", {}, "http://l.test/1\nhttp://l.test/\xed\xa0\x80\n",
            "error 1103: Line 2 of standard input" },
        { "a cut-off sequence just before a line end", {}, "l1\nl2\n\xc3\nl4\n",
            "error 1103: Line 3 of standard input is not UTF-8 text; nothing was sent.\n" },
        { "a cut-off sequence before CR LF", {}, "l1\r\nl2\r\n\xe4\xb8\r\nl4\r\n",
            "error 1103: Line 3 of standard input is not UTF-8 text" },
        { "a sequence cut off at the very end", {}, "http://l.test/1\nhttp://l.test/\xe4\xb8",
            "error 1103: Line 2 of standard input is not UTF-8 text" },
        { "a lead byte alone at the very end", {}, "http://l.test/1\n\xf0",
            "error 1103: Line 2 of standard input" },
        { "VESSARO_PARALLEL=0", {}, "http://l.test/1\n",
            "error 1104: VESSARO_PARALLEL takes a whole number from 1 to 256, not \"0\".",
            { u"VESSARO_PARALLEL=0"_s } },
        { "VESSARO_PARALLEL=1000", {}, "http://l.test/1\n", "error 1104: VESSARO_PARALLEL",
            { u"VESSARO_PARALLEL=1000"_s } },
        { "VESSARO_PARALLEL=abc", {}, "http://l.test/1\n", "error 1104: VESSARO_PARALLEL",
            { u"VESSARO_PARALLEL=abc"_s } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The row's arguments go after the host's. In the row where --parallel has no value it
        // must be the last word, or it would take the next argument as its value.
        const CliRun run = runCli(hostArguments(server) + row.arguments, row.input, {}, row.environment);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.out.isEmpty());
        EXPECT_TRUE(run.err.startsWith(row.errStart)) << run.err.toStdString();
    }
    // One server serves all rows, so this single check covers them all.
    EXPECT_EQ(server.server().targets().size(), 0u);
}

TEST(VessaroCliExit, EveryLineEndCountsAndTheVersionComesFromTheProject)
{
    LineServer server([](int line, int) { return shortUrlReply(line); });
    // The LF CR after the third address is two line ends with an empty line between them. That
    // line adds nothing to the output and does not change the status from 0. The last address has
    // no line end at all.
    const CliRun run = runCli(
        hostArguments(server), "http://l.test/1\rhttp://l.test/2\r\nhttp://l.test/3\n\rhttp://l.test/4");
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, "http://s/S1\nhttp://s/S2\nhttp://s/S3\nhttp://s/S4\n")
        << "a lone CR ends a line, as in the window";

    const CliRun version = runCli({ u"--version"_s }, {});
    EXPECT_EQ(version.exitCode, 0);
    // The version macro must be a string literal, since it is joined to its neighbours at compile
    // time.
    EXPECT_EQ(version.out, "vessaro-cli " VESSARO_PROJECT_VERSION "\n");
}

TEST(VessaroCliExit, ResultsThatCannotBeWrittenAreAFailure)
{
    LineServer server([](int line, int) { return shortUrlReply(line); });
    // /dev/full opens normally and fails each write for lack of space, so the fault shows only
    // once a result is written. The status is therefore 1, a conversion that stopped, and not 2.
    const CliRun full = runCli(hostArguments(server), "http://l.test/1\n", u"/dev/full"_s);
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_TRUE(full.err.startsWith("error 1105: Standard output cannot be written"))
        << full.err.toStdString();
    EXPECT_TRUE(full.err.contains("stopped at line 1; 0 results were written to standard output before it."))
        << "a result the system did not take is not counted: " << full.err.toStdString();

    const size_t before = server.server().targets().size();
    // >&- starts the converter with standard output closed. The here-document supplies a good
    // address, so an unchanged request count means the output was checked before sending, not that
    // there was nothing to send. The closing EOF must stay alone on the last line of the script.
    const CliRun closedOut = runInShell(u">&- <<'EOF'\nhttp://l.test/1\nEOF"_s, hostArguments(server));
    EXPECT_EQ(closedOut.exitCode, 1);
    EXPECT_TRUE(closedOut.err.startsWith("error 1105: ")) << closedOut.err.toStdString();
    EXPECT_EQ(server.server().targets().size(), before) << "no results are made that cannot be written";

    // A closed standard input is bad input, status 2, and must not pass for an empty list that
    // converts without error.
    const CliRun closedIn = runInShell(u"<&-"_s, hostArguments(server));
    EXPECT_EQ(closedIn.exitCode, 2);
    EXPECT_TRUE(closedIn.err.startsWith("error 1103: Standard input")) << closedIn.err.toStdString();

    // The shell can open a directory for reading, so the converter starts with a valid descriptor
    // and the failure comes from the read itself.
    const CliRun directory = runInShell(u"< /"_s, hostArguments(server));
    EXPECT_EQ(directory.exitCode, 2);
    EXPECT_TRUE(directory.err.startsWith("error 1103: Standard input cannot be read"))
        << directory.err.toStdString();
}
