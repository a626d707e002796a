// vessaro-cli: long URLs on standard input (or in files), short URLs on
// standard output, each written as soon as it and every line before it are
// settled. Exit status: 0 all done, 1 a failure ended the conversion, 2 bad
// usage or unreadable input, 3 some lines gave no short URL, 128 + the signal
// when SIGINT, SIGTERM or SIGHUP stopped it.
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
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

enum ExitStatus { AllDone = 0, Failed = 1, BadUsage = 2, SomeGaveNone = 3 };

// How many lines a summary names.
constexpr qsizetype LinesNamed = 5;

// A service's text must not reach the terminal as control sequences (ESC[2J,
// an OSC title), nor break a line or a column, nor turn what follows it around:
// control characters are written as \t, \r, \n or \xHH, and the bidi controls
// (U+202E turns the rest of the line around) and the line and paragraph
// separators as \uHHHH. In a tab-separated field the backslash is doubled
// too, so that a field reads back unchanged.
enum class Escape { Message, Field };

QString escaped(QStringView text, Escape kind)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\\' && kind == Escape::Field)
            out += u"\\\\";
        else if (u == u'\t')
            out += u"\\t";
        else if (u == u'\r')
            out += u"\\r";
        else if (u == u'\n')
            out += u"\\n";
        else if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            out += u"\\x%1"_s.arg(int(u), 2, 16, QChar(u'0'));
        else if (u == 0x061c || u == 0x200e || u == 0x200f || (u >= 0x202a && u <= 0x202e)
            || (u >= 0x2066 && u <= 0x2069) || u == 0x2028 || u == 0x2029)
            out += u"\\u%1"_s.arg(int(u), 4, 16, QChar(u'0'));
        else
            out += c;
    }
    return out;
}

// Throws when not every byte is taken; `taken` then says how many were.
void writeAllTo(int fd, const char *data, qsizetype size, qsizetype *taken = nullptr)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            throw vessaro::Error(vessaro::OutputFailedError,
                u"Standard output cannot be written: %1."_s.arg(
                    QString::fromLocal8Bit(std::strerror(errno))));
        }
        data += written;
        size -= written;
        if (taken)
            *taken += qsizetype(written);
    }
}

// Standard error: our own words, with the control characters of any text from
// outside escaped, line by line.
void writeError(const QString &text)
{
    QString safe;
    const QStringList lines = text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            safe += u'\n';
        safe += escaped(lines[i], Escape::Message);
    }
    const QByteArray bytes = safe.toUtf8();
    try {
        writeAllTo(STDERR_FILENO, bytes.constData(), bytes.size());
    } catch (const vessaro::Error &) {
        // Nowhere left to say it.
    }
}

int fail(int exitCode, const vessaro::Error &error)
{
    writeError(u"error %1: %2\n"_s.arg(error.number()).arg(error.description()));
    return exitCode;
}

// Standard output. A reader at the other end of a pipe or a terminal gets
// each line as it is made; a file is written in large pieces. Throws when the
// bytes are not taken (a full disk, a closed pipe): results that never arrive
// are a failure. Counts the pieces written whole, so that what the program
// says it wrote is what the system took.
class Output
{
public:
    Output()
    {
        struct stat status
        {
        };
        m_perLine = ::fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode);
    }
    // One piece, possibly empty: it counts as written once it and every byte
    // before it have been taken.
    void write(const QByteArray &bytes)
    {
        m_buffer += bytes;
        m_pieceEnds.push_back(m_taken + m_buffer.size());
        if (m_perLine || m_buffer.size() >= 64 * 1024)
            flush();
    }
    void flush()
    {
        const QByteArray pending = std::exchange(m_buffer, {});
        qsizetype taken = 0;
        try {
            writeAllTo(STDOUT_FILENO, pending.constData(), pending.size(), &taken);
        } catch (const vessaro::Error &) {
            countTaken(taken);
            // What was not taken never will be: nothing more counts as written.
            m_pieceEnds.clear();
            throw;
        }
        countTaken(taken);
    }
    qsizetype piecesWritten() const { return m_piecesWritten; }

private:
    void countTaken(qsizetype taken)
    {
        m_taken += taken;
        while (!m_pieceEnds.empty() && m_pieceEnds.front() <= m_taken) {
            m_pieceEnds.pop_front();
            ++m_piecesWritten;
        }
    }

    bool m_perLine = true;
    QByteArray m_buffer;
    qsizetype m_taken = 0; // bytes the system took
    std::deque<qsizetype> m_pieceEnds; // where each piece not yet written ends, counted as m_taken is
    qsizetype m_piecesWritten = 0;
};

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

struct Input
{
    QString name; // empty for standard input
    qsizetype firstLine = 1; // of the whole text handed to the engine
};

QString describeInput(const Input &input)
{
    return input.name.isEmpty() ? u"standard input"_s : input.name;
}

// Checks UTF-8 as the bytes come, so that the first bad byte is found with
// the line it stands on, also when a sequence is cut off at the very end.
class Utf8Check
{
public:
    // False at the first byte that cannot stand where it is.
    bool take(const char *data, qsizetype size)
    {
        for (qsizetype i = 0; i < size; ++i) {
            const auto b = static_cast<unsigned char>(data[i]);
            if (m_needed > 0) {
                if (b < m_low || b > m_high)
                    return false;
                m_low = 0x80;
                m_high = 0xbf;
                --m_needed;
                continue;
            }
            if (b == '\n') {
                if (!m_afterCr)
                    ++m_line;
                m_afterCr = false;
                continue;
            }
            m_afterCr = b == '\r';
            if (m_afterCr) {
                ++m_line;
                continue;
            }
            m_sequenceLine = m_line;
            if (b < 0x80)
                continue;
            // Well-formed sequences (Unicode, table 3-7): no overlong forms,
            // no surrogates, nothing above U+10FFFF.
            if (b >= 0xc2 && b <= 0xdf) {
                begin(1, 0x80, 0xbf);
            } else if (b == 0xe0) {
                begin(2, 0xa0, 0xbf);
            } else if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef) {
                begin(2, 0x80, 0xbf);
            } else if (b == 0xed) {
                begin(2, 0x80, 0x9f);
            } else if (b == 0xf0) {
                begin(3, 0x90, 0xbf);
            } else if (b >= 0xf1 && b <= 0xf3) {
                begin(3, 0x80, 0xbf);
            } else if (b == 0xf4) {
                begin(3, 0x80, 0x8f);
            } else {
                return false;
            }
        }
        return true;
    }
    // False when the input ends inside a sequence.
    bool complete() const { return m_needed == 0; }
    // The line (from 1) of the sequence that failed or was cut off.
    qsizetype badLine() const { return m_sequenceLine; }

private:
    void begin(int needed, unsigned char low, unsigned char high)
    {
        m_needed = needed;
        m_low = low;
        m_high = high;
    }

    int m_needed = 0;
    unsigned char m_low = 0x80, m_high = 0xbf;
    qsizetype m_line = 1;
    qsizetype m_sequenceLine = 1;
    bool m_afterCr = false;
};

// Reads one input onto the end of the text, kept as UTF-8: LF, CR LF and a
// lone CR all end a line and become LF, and the input ends with a line end.
// Returns its number of lines. Throws, naming the line, when it cannot be
// read or is not UTF-8.
qsizetype readInput(int fd, const Input &input, QByteArray &text)
{
    const auto unreadable = [&] {
        const QString what = input.name.isEmpty() ? u"Standard input"_s : input.name;
        return vessaro::Error(vessaro::BadInputError,
            u"%1 cannot be read: %2."_s.arg(what).arg(QString::fromLocal8Bit(std::strerror(errno))));
    };
    const auto notUtf8 = [&](qsizetype line) {
        return vessaro::Error(vessaro::BadInputError,
            u"Line %1 of %2 is not UTF-8 text; nothing was sent."_s.arg(line).arg(describeInput(input)));
    };
    struct stat status
    {
    };
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        text.reserve(text.size() + qsizetype(status.st_size) + 1);

    Utf8Check check;
    const qsizetype start = text.size();
    qsizetype lineEnds = 0;
    bool afterCr = false;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw unreadable();
        if (got == 0)
            break;
        if (!check.take(chunk, qsizetype(got)))
            throw notUtf8(check.badLine());
        for (ssize_t i = 0; i < got; ++i) {
            const char c = chunk[i];
            if (c == '\n' && afterCr) {
                afterCr = false;
                continue;
            }
            afterCr = c == '\r';
            if (c == '\r' || c == '\n') {
                text += '\n';
                ++lineEnds;
            } else {
                text += c;
            }
        }
    }
    if (!check.complete())
        throw notUtf8(check.badLine());
    // A byte order mark starts no line's text.
    if (QByteArrayView(text).sliced(start).startsWith("\xef\xbb\xbf"))
        text.remove(start, 3);
    if (text.size() > start && !text.endsWith('\n')) {
        text += '\n';
        ++lineEnds;
    }
    return lineEnds;
}

qsizetype readFile(Input &input, QByteArray &text)
{
    const QByteArray path = QFile::encodeName(input.name);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw vessaro::Error(vessaro::BadInputError,
            u"%1 cannot be read: %2."_s.arg(input.name).arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    try {
        const qsizetype lines = readInput(fd, input, text);
        ::close(fd);
        return lines;
    } catch (...) {
        ::close(fd);
        throw;
    }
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

// Written as the lines are settled: the short URLs (or rows), and what the
// summary at the end names. A line counts, in the summary and in the results
// said to be written, once its output (if any) and all before it are written.
class Results
{
public:
    Results(Output &output, bool tsv, const std::vector<Input> &inputs)
        : m_output(output)
        , m_tsv(tsv)
        , m_inputs(inputs)
        , m_piecesBefore(output.piecesWritten())
    {
    }

    void take(const vessaro::LineOutcome &line)
    {
        m_unwritten.push_back(line.passedOver ? Line { true, false, describe(m_inputs, line.inputLine) }
                : line.shortUrl.isEmpty()
                ? Line { false, true, describe(m_inputs, line.inputLine) + u" (" + line.reason() + u')' }
                : Line {});
        QByteArray bytes;
        if (m_tsv) {
            bytes = (QString::number(placeOf(m_inputs, line.inputLine).line) + u'\t'
                + escaped(line.longUrl, Escape::Field) + u'\t' + escaped(line.shortUrl, Escape::Field) + u'\t'
                + escaped(line.reason(), Escape::Field) + u'\n')
                        .toUtf8();
        } else if (!line.passedOver && (!line.shortUrl.isEmpty() || m_anyWritten)) {
            // As chkTheUrl joins them: an empty short URL leaves no trace
            // before the first one found, and an empty line after it.
            m_anyWritten = true;
            bytes = (escaped(line.shortUrl, Escape::Message) + u'\n').toUtf8();
        }
        try {
            m_output.write(bytes);
        } catch (const vessaro::Error &) {
            countWritten();
            throw;
        }
        countWritten();
    }

    // Takes in the lines written since; called again after the last flush.
    void countWritten()
    {
        for (; m_piecesBefore < m_output.piecesWritten() && !m_unwritten.empty(); ++m_piecesBefore) {
            Line &line = m_unwritten.front();
            if (line.passedOver) {
                ++m_passedOver;
                if (m_passedOverNamed.size() <= LinesNamed)
                    m_passedOverNamed << std::move(line.named);
            } else {
                ++m_written;
                if (line.withoutShortUrl) {
                    ++m_withoutShortUrl;
                    if (m_withoutNamed.size() <= LinesNamed)
                        m_withoutNamed << std::move(line.named);
                }
            }
            m_unwritten.pop_front();
        }
    }

    // Qualifying lines whose results were written.
    qsizetype written() const { return m_written; }

    // Lines that gave no short URL, and non-blank lines passed over: how
    // many, and the first few with their reason.
    QString summary() const
    {
        QString text;
        if (m_withoutShortUrl > 0) {
            text += u"%1 of %2 lines gave no short URL: %3\n"_s.arg(m_withoutShortUrl)
                        .arg(m_written)
                        .arg(named(m_withoutNamed));
        }
        if (m_passedOver > 0) {
            const QString count = m_passedOver == 1 ? u"1 non-blank line was"_s
                                                    : u"%1 non-blank lines were"_s.arg(m_passedOver);
            text += count + u" passed over, not being http:// or https:// addresses: "_s
                + named(m_passedOverNamed) + u'\n';
        }
        return text;
    }

private:
    static QString named(QStringList lines)
    {
        if (lines.size() > LinesNamed) {
            lines.resize(LinesNamed);
            lines << u"..."_s;
        }
        return lines.join(u", "_s);
    }

    struct Line
    {
        bool passedOver = false;
        bool withoutShortUrl = false;
        QString named; // how the summary names it, with its reason
    };

    Output &m_output;
    bool m_tsv;
    const std::vector<Input> &m_inputs;
    qsizetype m_piecesBefore; // the output's pieces before the first line, and those counted since
    std::deque<Line> m_unwritten; // lines taken whose output is not written yet
    bool m_anyWritten = false;
    qsizetype m_written = 0;
    qsizetype m_withoutShortUrl = 0;
    qsizetype m_passedOver = 0;
    QStringList m_withoutNamed;
    QStringList m_passedOverNamed;
};

// SIGINT, SIGTERM and SIGHUP stop the conversion as Esc does in the window:
// what was settled is written, and the exit status is what a shell expects
// of the signal.
std::atomic_bool stopRequested { false };
volatile std::sig_atomic_t stopSignal = 0;
static_assert(std::atomic_bool::is_always_lock_free);

extern "C" void onStopSignal(int signal)
{
    stopSignal = signal;
    stopRequested.store(true);
}

void stopOnSignals()
{
    struct sigaction action
    {
    };
    action.sa_handler = &onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        ::sigaction(signal, &action, nullptr);
}

QString signalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return u"SIGINT"_s;
    case SIGTERM:
        return u"SIGTERM"_s;
    case SIGHUP:
        return u"SIGHUP"_s;
    default:
        return u"signal %1"_s.arg(signal);
    }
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
        u"Reads long URLs from the files named (- for standard input), or from standard input, one per "
        u"line, and writes the short URLs that the URL-shortening service gives for the lines beginning "
        u"with http:// or https://, one per line, each as soon as it and every line before it are done.\n\n"
        u"With --columns a line may also name its link and say when it ends, in tab-separated columns: "
        u"URL, alias, expires, max_visits (e.g. https://example.com/sale<tab>winter-sale<tab>"
        u"2027-01-31T12:00:00Z).\n\n"
        u"Exit status: 0 all done, 1 a failure ended the conversion (the short URLs made before it are "
        u"written), 2 bad usage or unreadable input, 3 some lines gave no short URL, 130, 143 or 129 "
        u"stopped by SIGINT, SIGTERM or SIGHUP."_s);
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    vessaro::addServiceOptions(parser);
    vessaro::addParallelOption(parser);
    const QCommandLineOption tsvOption(u"tsv"_s,
        u"Write one row per qualifying or passed-over line: line number, long URL, short URL, reason, "
        u"tab-separated."_s);
    parser.addOption(tsvOption);
    const QCommandLineOption columnsOption(u"columns"_s,
        u"Read a line beginning with http:// or https:// that has a tab as columns: the long URL, then the "
        u"link's alias (3 to 64 of A-Z a-z 0-9 _ -), when it ends (expires, a UTC time as RFC 3339 writes "
        u"it) and its most of visits (max_visits, a whole number from 1), tab-separated; a column left out "
        u"or empty is not sent, and a bad one costs its line alone. Without it a tab is part of the long "
        u"URL."_s);
    parser.addOption(columnsOption);
    parser.addPositionalArgument(u"file"_s,
        u"Files to read in turn instead of standard input; - is standard input."_s, u"[file...]"_s);

    Output output;
    try {
        if (!parser.parse(QCoreApplication::arguments()))
            throw vessaro::Error(vessaro::BadUsageError, parser.errorText() + u" (see --help)"_s);
        if (!stdoutOpen && (parser.isSet(helpOption) || parser.isSet(versionOption)))
            throw vessaro::Error(vessaro::OutputFailedError, u"Standard output is closed."_s);
        if (parser.isSet(helpOption)) {
            output.write(parser.helpText().toUtf8());
            output.flush();
            return AllDone;
        }
        if (parser.isSet(versionOption)) {
            output.write(
                (QCoreApplication::applicationName() + u' ' + QCoreApplication::applicationVersion() + u'\n')
                    .toUtf8());
            output.flush();
            return AllDone;
        }
    } catch (const vessaro::Error &error) {
        return fail(error.number() == vessaro::OutputFailedError ? Failed : BadUsage, error);
    }

    vessaro::ConversionOptions options;
    vessaro::ShortUrlService service;
    std::vector<Input> inputs;
    QByteArray text; // UTF-8, every line ending in LF
    try {
        service = vessaro::serviceFromOptions(parser);
        options.parallel = vessaro::parallelFromOptions(parser);

        // Every input is read and checked before anything is sent.
        QStringList names = parser.positionalArguments();
        if (names.isEmpty())
            names << u"-"_s;
        inputs.reserve(size_t(names.size()));
        qsizetype nextLine = 1;
        for (const QString &name : names) {
            Input &input = inputs.emplace_back(Input { name == u"-"_s ? QString() : name, nextLine });
            qsizetype lines = 0;
            if (!input.name.isEmpty()) {
                lines = readFile(input, text);
            } else {
                if (!stdinOpen)
                    throw vessaro::Error(vessaro::BadInputError, u"Standard input is closed."_s);
                lines = readInput(STDIN_FILENO, input, text);
            }
            nextLine += lines;
        }
    } catch (const vessaro::Error &error) {
        return fail(BadUsage, error);
    }
    if (!stdoutOpen) {
        return fail(Failed,
            vessaro::Error(vessaro::OutputFailedError, u"Standard output is closed; nothing was sent."_s));
    }

    const bool showProgress = ::isatty(STDERR_FILENO);
    // Counts over the whole input, though it is converted a piece at a time.
    qsizetype doneBefore = 0, allQualifying = 0, lastDone = 0, firstLine = 1;
    const auto showLine = [](const QString &line) {
        const QByteArray bytes = (u"\r\033[K"_s + escaped(line, Escape::Message)).toUtf8();
        try {
            writeAllTo(STDERR_FILENO, bytes.constData(), bytes.size());
        } catch (const vessaro::Error &) {
        }
    };
    if (showProgress) {
        for (qsizetype lineStart = 0; lineStart < text.size();
             lineStart = text.indexOf('\n', lineStart) + 1) {
            const QByteArrayView head
                = QByteArrayView(text).sliced(lineStart, std::min<qsizetype>(text.size() - lineStart, 8));
            if (vessaro::qualifiesForConversion(QString::fromLatin1(head)))
                ++allQualifying;
        }
        options.progress = [&](qsizetype done, qsizetype) {
            lastDone = doneBefore + done;
            showLine(u"%1/%2"_s.arg(lastDone).arg(allQualifying));
        };
        options.retryNotice = [&](qsizetype line, int status, std::chrono::seconds wait) {
            showLine(u"%1/%2, %3: the service is busy (HTTP %4), waiting %5 s"_s.arg(lastDone)
                         .arg(allQualifying)
                         .arg(describe(inputs, firstLine - 1 + line))
                         .arg(status)
                         .arg(wait.count()));
        };
    }

    Results results(output, parser.isSet(tsvOption), inputs);
    options.settled = [&](const vessaro::LineOutcome &line) {
        vessaro::LineOutcome whole = line;
        whole.inputLine += firstLine - 1;
        results.take(whole);
    };
    options.keepOutcomes = false;
    options.columns = parser.isSet(columnsOption);
    options.fetch.cancel = &stopRequested;
    stopOnSignals();

    // The input stays UTF-8 and is handed to the engine a piece at a time, so
    // that memory holds the input text once and the lines under way, not
    // every line twice over in UTF-16. Connections are kept between pieces.
    constexpr qsizetype LinesAPiece = 10'000;
    vessaro::ConversionResult result;
    qsizetype at = 0;
    while (at < text.size()) {
        qsizetype end = at;
        qsizetype lines = 0;
        while (lines < LinesAPiece && end < text.size()) {
            end = text.indexOf('\n', end) + 1;
            ++lines;
        }
        const QString piece = vessaro::replaceAll(
            QString::fromUtf8(QByteArrayView(text).sliced(at, end - at)), u"\n", u"\r\n");
        result = vessaro::convertText(piece, service, options);
        doneBefore += result.qualifying;
        if (result.error) {
            result.stoppedAtLine += firstLine - 1;
            break;
        }
        at = end;
        firstLine += lines;
    }
    if (showProgress)
        writeError(u"\n"_s);
    try {
        output.flush();
    } catch (const vessaro::Error &error) {
        if (!result.error)
            result.error = error;
    }
    results.countWritten();

    const QString gaveNone = results.summary();
    if (result.error) {
        writeError(gaveNone);
        const bool bySignal = result.error->number() == vessaro::CancelledError && stopSignal != 0;
        QString description = result.error->description();
        if (bySignal)
            description = u"The conversion was stopped by %1."_s.arg(signalName(stopSignal));
        if (result.stoppedAtLine > 0) {
            // Only what the system took counts: a reader that went away may
            // have taken fewer, but no more.
            const qsizetype made = results.written();
            description += u"\nThe conversion stopped at %1; %2 written to standard output before it."_s
                               .arg(describe(inputs, result.stoppedAtLine))
                               .arg(made == 1 ? u"1 result was"_s : u"%1 results were"_s.arg(made));
        }
        return fail(
            bySignal ? 128 + int(stopSignal) : Failed, vessaro::Error(result.error->number(), description));
    }
    if (!gaveNone.isEmpty()) {
        writeError(gaveNone);
        return SomeGaveNone;
    }
    return AllDone;
}
