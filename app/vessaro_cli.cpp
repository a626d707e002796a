// vessaro-cli: long URLs on standard input (or in files), short URLs on
// standard output. Exit status: 0 all done, 1 a failure ended the conversion,
// 2 bad usage or unreadable input, 3 some lines gave no short URL.
#include "conversion.h"
#include "error.h"
#include "error_numbers.h"
#include "replace_all.h"
#include "version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

enum ExitStatus { AllDone = 0, Failed = 1, BadUsage = 2, SomeGaveNone = 3 };

// How many lines a summary names.
constexpr qsizetype LinesNamed = 5;

void writeError(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

int fail(int exitCode, const vessaro::Error &error)
{
    writeError(u"error %1: %2\n"_s.arg(error.number()).arg(error.description()));
    return exitCode;
}

// Throws when standard output does not take the bytes (a full disk, a
// closed pipe): results that never arrive are a failure.
void writeOut(const QByteArray &bytes)
{
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size())
        || std::fflush(stdout) != 0) {
        throw vessaro::Error(vessaro::OutputFailedError,
            u"Standard output cannot be written: %1."_s.arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
}

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

struct Input
{
    QString name; // empty for standard input
    QByteArray bytes;
    qsizetype firstLine = 1; // of the whole text handed to the engine
};

QByteArray readAll(int fd, const QString &what)
{
    QByteArray bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got == 0)
            return bytes;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw vessaro::Error(vessaro::BadInputError,
                u"%1 cannot be read: %2."_s.arg(what).arg(QString::fromLocal8Bit(std::strerror(errno))));
        }
        bytes.append(chunk, qsizetype(got));
    }
}

QByteArray readFile(const QString &name)
{
    const QByteArray path = QFile::encodeName(name);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw vessaro::Error(vessaro::BadInputError,
            u"%1 cannot be read: %2."_s.arg(name).arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    try {
        QByteArray bytes = readAll(fd, name);
        ::close(fd);
        return bytes;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// The input as the engine reads it: LF, CR LF and a lone CR all end a line,
// and become CR LF. Throws, naming the line, when it is not UTF-8.
QString decodeLines(const Input &input, qsizetype &lineCount)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(input.bytes);
    if (decoder.hasError()) {
        // Find the line, so the user can mend it.
        qsizetype line = 1;
        qsizetype start = 0;
        const QByteArray &bytes = input.bytes;
        for (qsizetype i = 0; i <= bytes.size(); ++i) {
            const bool end = i == bytes.size() || bytes[i] == '\n' || bytes[i] == '\r';
            if (!end)
                continue;
            QStringDecoder lineDecoder(QStringDecoder::Utf8);
            const QString decoded = lineDecoder.decode(bytes.mid(start, i - start));
            if (lineDecoder.hasError())
                break;
            if (i < bytes.size() && bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
            start = i + 1;
            ++line;
        }
        const QString where = input.name.isEmpty() ? u"Line %1 of standard input"_s.arg(line)
                                                   : u"Line %1 of %2"_s.arg(line).arg(input.name);
        throw vessaro::Error(vessaro::BadInputError, where + u" is not UTF-8 text; nothing was sent."_s);
    }
    text = vessaro::replaceAll(vessaro::replaceAll(text, u"\r\n", u"\n"), u"\r", u"\n");
    lineCount = text.count(u'\n') + (text.isEmpty() || text.endsWith(u'\n') ? 0 : 1);
    if (!text.isEmpty() && !text.endsWith(u'\n'))
        text += u'\n';
    return vessaro::replaceAll(text, u"\n", u"\r\n");
}

// Where a line of the whole text stands: its input and its line there.
struct Place
{
    const Input *input;
    qsizetype line;
};

Place placeOf(const std::vector<Input> &inputs, qsizetype line)
{
    auto at = std::upper_bound(inputs.begin(), inputs.end(), line,
        [](qsizetype l, const Input &input) { return l < input.firstLine; });
    const Input &input = *(at - 1);
    return { &input, line - input.firstLine + 1 };
}

QString describe(const std::vector<Input> &inputs, qsizetype line)
{
    const Place place = placeOf(inputs, line);
    return place.input->name.isEmpty() ? u"line %1"_s.arg(place.line)
                                       : u"%1 line %2"_s.arg(place.input->name).arg(place.line);
}

// A field of a tab-separated row: a tab or line break inside would shift the
// columns, so they are written as \t, \r, \n (and a backslash as \\).
QString tsvField(const QString &text)
{
    QString field;
    field.reserve(text.size());
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'\\':
            field += u"\\\\";
            break;
        case u'\t':
            field += u"\\t";
            break;
        case u'\r':
            field += u"\\r";
            break;
        case u'\n':
            field += u"\\n";
            break;
        default:
            field += c;
        }
    }
    return field;
}

QByteArray results(const vessaro::ConversionResult &result, bool tsv, const std::vector<Input> &inputs)
{
    if (!tsv) {
        const QString joined = result.shortUrls();
        return joined.isEmpty() ? QByteArray()
                                : (vessaro::replaceAll(joined, u"\r\n", u"\n") + u'\n').toUtf8();
    }
    QString rows;
    for (const vessaro::LineOutcome &outcome : result.outcomes) {
        rows += QString::number(placeOf(inputs, outcome.inputLine).line) + u'\t' + tsvField(outcome.longUrl)
            + u'\t' + tsvField(outcome.shortUrl) + u'\t' + tsvField(outcome.reason()) + u'\n';
    }
    return rows.toUtf8();
}

// Lines that gave no short URL, and non-blank lines passed over: how many,
// and the first few with their reason.
QString summary(const vessaro::ConversionResult &result, const std::vector<Input> &inputs)
{
    QString text;
    const qsizetype none = result.withoutShortUrl();
    if (none > 0) {
        QStringList named;
        for (const vessaro::LineOutcome &outcome : result.outcomes) {
            if (!outcome.shortUrl.isEmpty())
                continue;
            if (named.size() == LinesNamed) {
                named << u"..."_s;
                break;
            }
            named << describe(inputs, outcome.inputLine) + u" (" + outcome.reason() + u')';
        }
        text += u"%1 of %2 lines gave no short URL: %3\n"_s.arg(none)
                    .arg(result.outcomes.size())
                    .arg(named.join(u", "_s));
    }
    if (!result.passedOver.empty()) {
        QStringList named;
        for (qsizetype line : result.passedOver) {
            if (named.size() == LinesNamed) {
                named << u"..."_s;
                break;
            }
            named << describe(inputs, line);
        }
        const QString count = result.passedOver.size() == 1
            ? u"1 non-blank line was"_s
            : u"%1 non-blank lines were"_s.arg(result.passedOver.size());
        text += count + u" passed over, not being http:// or https:// addresses: "_s + named.join(u", "_s)
            + u'\n';
    }
    return text;
}

} // namespace

int main(int argc, char *argv[])
{
    // A closed pipe is a failed write (exit 1), not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    // A closed standard stream would otherwise be reused by the next file
    // opened, a connection to the service say, and results written into it.
    const bool stdinOpen = isOpen(STDIN_FILENO);
    const bool stdoutOpen = isOpen(STDOUT_FILENO);
    for (int fd : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO }) {
        if (!isOpen(fd)) {
            const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"vessaro-cli"_s);
    QCoreApplication::setApplicationVersion(QString::fromUtf16(vessaro::build::Version));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        u"Reads long URLs from the files named, or from standard input, one per line, and writes the "
        u"short URLs that the URL-shortening service gives for the lines beginning with http:// or "
        u"https://, one per line.\n\nExit status: 0 all done, 1 a failure ended the conversion (the short "
        u"URLs made before it are written), 2 bad usage or unreadable input, 3 some lines gave no short URL."_s);
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    vessaro::addServiceOptions(parser);
    vessaro::addParallelOption(parser);
    const QCommandLineOption tsvOption(u"tsv"_s,
        u"Write one row per qualifying line: line number, long URL, short URL, reason, tab-separated."_s);
    parser.addOption(tsvOption);
    parser.addPositionalArgument(
        u"file"_s, u"Files to read in turn instead of standard input."_s, u"[file...]"_s);

    try {
        if (!parser.parse(QCoreApplication::arguments()))
            throw vessaro::Error(vessaro::BadUsageError, parser.errorText() + u" (see --help)"_s);
        if (!stdoutOpen && (parser.isSet(helpOption) || parser.isSet(versionOption)))
            throw vessaro::Error(vessaro::OutputFailedError, u"Standard output is closed."_s);
        if (parser.isSet(helpOption)) {
            writeOut(parser.helpText().toUtf8());
            return AllDone;
        }
        if (parser.isSet(versionOption)) {
            writeOut(
                (QCoreApplication::applicationName() + u' ' + QCoreApplication::applicationVersion() + u'\n')
                    .toUtf8());
            return AllDone;
        }
    } catch (const vessaro::Error &error) {
        return fail(error.number() == vessaro::OutputFailedError ? Failed : BadUsage, error);
    }

    vessaro::ConversionOptions options;
    vessaro::ShortUrlService service;
    std::vector<Input> inputs;
    QString text;
    try {
        service = vessaro::serviceFromOptions(parser);
        options.parallel = vessaro::parallelFromOptions(parser);

        // Every input is read and checked before anything is sent.
        if (parser.positionalArguments().isEmpty()) {
            if (!stdinOpen)
                throw vessaro::Error(vessaro::BadInputError, u"Standard input is closed."_s);
            inputs.push_back({ QString(), readAll(STDIN_FILENO, u"Standard input"_s) });
        } else {
            for (const QString &name : parser.positionalArguments())
                inputs.push_back({ name, readFile(name) });
        }
        qsizetype nextLine = 1;
        for (Input &input : inputs) {
            qsizetype lines = 0;
            text += decodeLines(input, lines);
            input.firstLine = nextLine;
            nextLine += lines;
        }
    } catch (const vessaro::Error &error) {
        return fail(BadUsage, error);
    }
    if (!stdoutOpen) {
        return fail(Failed,
            vessaro::Error(vessaro::OutputFailedError, u"Standard output is closed; nothing was sent."_s));
    }

    const bool tsv = parser.isSet(tsvOption);
    const bool showProgress = ::isatty(STDERR_FILENO);
    qsizetype lastDone = 0, lastTotal = 0;
    if (showProgress) {
        options.progress = [&](qsizetype done, qsizetype total) {
            lastDone = done;
            lastTotal = total;
            writeError(u"\r\033[K%1/%2"_s.arg(done).arg(total));
        };
        options.retryNotice = [&](qsizetype line, int status, std::chrono::seconds wait) {
            writeError(u"\r\033[K%1/%2, %3: the service is busy (HTTP %4), waiting %5 s"_s.arg(lastDone)
                           .arg(lastTotal)
                           .arg(describe(inputs, line))
                           .arg(status)
                           .arg(wait.count()));
        };
    }

    const vessaro::ConversionResult result = vessaro::convertText(text, service, options);
    if (showProgress)
        writeError(u"\n"_s);

    // What was gathered goes out first, even when a failure ended the run.
    try {
        writeOut(results(result, tsv, inputs));
    } catch (const vessaro::Error &error) {
        return fail(Failed, error);
    }
    const QString gaveNone = summary(result, inputs);
    if (result.error) {
        writeError(gaveNone);
        return fail(Failed,
            vessaro::Error(result.error->number(),
                result.error->description()
                    + u"\nStopped at %1; the %2 results before it are on standard output."_s
                          .arg(describe(inputs, result.stoppedAtLine))
                          .arg(result.outcomes.size())));
    }
    if (!gaveNone.isEmpty()) {
        writeError(gaveNone);
        return SomeGaveNone;
    }
    return AllDone;
}
