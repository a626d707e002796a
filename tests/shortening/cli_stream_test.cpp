// vessaro-cli while it runs: results read through a pipe before the end, the
// stop signals, a reader that goes away, and text from outside that must not
// reach the terminal as control sequences.
#include "cli_run.h"
#include "line_server.h"
#include "test_http_server.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using vessaro::test::answer;
using vessaro::test::LineServer;
using vessaro::test::numberedLines;
using vessaro::test::shortUrlReply;
using vessaro::test::TestHttpServer;
using Reply = TestHttpServer::Reply;

namespace {

constexpr auto Deadline = std::chrono::seconds(20);

// Holds a reply back until released, or until the deadline.
class Gate
{
public:
    void wait() const
    {
        const auto deadline = std::chrono::steady_clock::now() + Deadline;
        while (!m_open.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void open() { m_open = true; }

private:
    std::atomic_bool m_open { false };
};

// Lines of standard output as they come, within the deadline.
QByteArrayList readLines(QProcess &process, int count)
{
    QByteArrayList lines;
    const QDeadlineTimer deadline(Deadline);
    while (lines.size() < count && !deadline.hasExpired()) {
        if (!process.canReadLine()
            && !process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            break;
        while (lines.size() < count && process.canReadLine())
            lines << process.readLine();
    }
    return lines;
}

void start(QProcess &process, const QStringList &arguments, const QByteArray &input)
{
    process.start(QStringLiteral(VESSARO_CLI_PATH), arguments);
    ASSERT_TRUE(process.waitForStarted());
    process.write(input);
    process.closeWriteChannel();
}

} // namespace

TEST(VessaroCliStream, EachResultIsReadThroughThePipeBeforeTheEnd)
{
    for (const char *parallel : { "1", "4" }) {
        SCOPED_TRACE(std::string("--parallel ") + parallel);
        Gate gate;
        LineServer server([&](int line, int) {
            if (line >= 4)
                gate.wait();
            return shortUrlReply(line);
        });
        QProcess process;
        start(process,
            { u"--api-host"_s, server.hostAndPort(), u"--parallel"_s, QString::fromLatin1(parallel) },
            numberedLines(6));
        const QByteArrayList first = readLines(process, 3);
        gate.open();
        EXPECT_EQ(first, (QByteArrayList { "http://s/S1\n", "http://s/S2\n", "http://s/S3\n" }))
            << "lines 1 to 3 were held back while line 4 was under way";
        ASSERT_TRUE(process.waitForFinished(int(std::chrono::milliseconds(Deadline).count())));
        EXPECT_EQ(process.exitCode(), 0);
        EXPECT_EQ(process.readAllStandardOutput(), "http://s/S4\nhttp://s/S5\nhttp://s/S6\n");
    }
}

// SIGINT, SIGTERM and SIGHUP stop the conversion as Esc does in the window:
// what was settled is written, the stop line is said, and the exit status is
// the one a shell gives for the signal.
TEST(VessaroCliStream, StopSignalsKeepWhatWasSettledAndSayTheLine)
{
    struct Row
    {
        const char *name;
        int signal;
        int exitCode;
    };
    const Row rows[] = { { "SIGINT", SIGINT, 130 }, { "SIGTERM", SIGTERM, 143 }, { "SIGHUP", SIGHUP, 129 } };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LineServer server([](int line, int) {
            if (line == 2)
                return answer(404, "{\"error\":\"gone\"}");
            if (line < 5)
                return shortUrlReply(line);
            Reply reply;
            reply.behaviour = TestHttpServer::Behaviour::Silent;
            return reply;
        });
        QProcess process;
        start(process, { u"--api-host"_s, server.hostAndPort(), u"--tsv"_s },
            "http://l.test/1\nhttp://l.test/2\nwords\nhttp://l.test/4\nhttp://l.test/5\nmore words\n");
        const QByteArrayList rowsRead = readLines(process, 4);
        ASSERT_EQ(rowsRead.size(), 4) << "results were held back";
        const QDeadlineTimer asked(Deadline);
        while (server.asked(5) == 0 && !asked.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::kill(pid_t(process.processId()), row.signal);
        ASSERT_TRUE(process.waitForFinished(int(std::chrono::milliseconds(Deadline).count())));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), row.exitCode);
        EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
        const QByteArray err = process.readAllStandardError();
        EXPECT_TRUE(err.contains(QByteArray(QByteArray("stopped by ") + row.name))) << err.toStdString();
        // Every count says the lines written: the three results, one of them without a short URL.
        EXPECT_TRUE(err.contains("stopped at line 5; 3 results were written to standard output before it."))
            << err.toStdString();
        EXPECT_TRUE(err.contains("1 of 3 lines gave no short URL: line 2 (HTTP 404: gone)"))
            << err.toStdString();
        EXPECT_TRUE(err.contains("1 non-blank line was passed over"))
            << "only line 3, before the stop: " << err.toStdString();
    }
}

// When standard output's reader goes away, the next result cannot be
// written: the conversion ends there (exit status 1) and no more requests go.
TEST(VessaroCliStream, AClosedPipeStopsTheSending)
{
    Gate gate;
    LineServer server([&](int line, int) {
        if (line >= 2)
            gate.wait();
        return shortUrlReply(line);
    });
    // The reader takes one line, closes its end of the pipe and says so.
    QProcess shell;
    shell.start(u"/bin/sh"_s,
        { u"-c"_s,
            u"{ \"$0\" \"$@\"; echo \"exit status $?\" >&2; } | "
            u"{ IFS= read -r first; echo \"$first\"; exec 0<&-; echo closed; }"_s,
            QStringLiteral(VESSARO_CLI_PATH), u"--api-host"_s, server.hostAndPort() });
    ASSERT_TRUE(shell.waitForStarted());
    shell.write(numberedLines(200));
    shell.closeWriteChannel();
    const QByteArrayList lines = readLines(shell, 2);
    gate.open();
    EXPECT_EQ(lines, (QByteArrayList { "http://s/S1\n", "closed\n" }));
    EXPECT_TRUE(shell.waitForFinished(int(std::chrono::milliseconds(Deadline).count())));
    const QByteArray err = shell.readAllStandardError();
    EXPECT_TRUE(err.contains("error 1105: Standard output cannot be written")) << err.toStdString();
    EXPECT_TRUE(err.contains("stopped at line 2; 1 result was written to standard output before it."))
        << "the line that could not be written is not counted: " << err.toStdString();
    EXPECT_TRUE(err.contains("exit status 1\n")) << err.toStdString();
    EXPECT_EQ(server.highestLineAsked(), 2) << "requests went on after standard output had failed";
}

// Text from the service (its message, a refused short URL) and the input's
// long URLs reach the terminal with their control characters, bidi controls
// (U+202E turns the rest of a line around) and line and paragraph separators
// written as escapes, on standard error and in every --tsv field alike.
TEST(VessaroCliStream, ControlCharactersFromOutsideAreEscaped)
{
    LineServer server([](int line, int) {
        if (line == 1)
            return answer(404, "{\"error\":\"\\u001b[2J\\u001b]0;owned\\u0007 gone \\u202etxt.exe\\u2066\"}");
        if (line == 2)
            return answer(200, "{url_short:S\x1b[31m" + QByteArray::number(line) + ",url_long:}");
        return shortUrlReply(line);
    });
    struct Row
    {
        const char *name;
        QStringList arguments;
        QByteArray out;
        QByteArray err;
    };
    const QByteArray summary
        = "2 of 3 lines gave no short URL: line 1 (HTTP 404: \\x1b[2J\\x1b]0;owned\\x07 gone "
          "\\u202etxt.exe\\u2066), line 2 (HTTP 200: the short URL in the reply is no "
          "http:// or https:// URL: S\\x1b[31m2)\n";
    const Row rows[] = {
        { "plain", {}, "http://s/S3\n", summary },
        { "--tsv", { u"--tsv"_s },
            "1\thttp://l.test/1\t\tHTTP 404: \\x1b[2J\\x1b]0;owned\\x07 gone \\u202etxt.exe\\u2066\n"
            "2\thttp://l.test/\\x1b\\u2028\\u2029/2\t\tHTTP 200: the short URL in the reply is no http:// or "
            "https:// URL: S\\x1b[31m2\n"
            "3\thttp://l.test/3\thttp://s/S3\t\n",
            summary },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QProcess process;
        start(process, QStringList { u"--api-host"_s, server.hostAndPort() } + row.arguments,
            "http://l.test/1\nhttp://l.test/\x1b\u2028\u2029/2\nhttp://l.test/3\n");
        ASSERT_TRUE(process.waitForFinished(int(std::chrono::milliseconds(Deadline).count())));
        EXPECT_EQ(process.exitCode(), 3);
        EXPECT_EQ(process.readAllStandardOutput().toStdString(), row.out.toStdString());
        EXPECT_EQ(process.readAllStandardError().toStdString(), row.err.toStdString());
    }
}
