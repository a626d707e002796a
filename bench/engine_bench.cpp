// The conversion engine on loopback: the cost of a line beside plain libcurl
// and beside one curl process per line, the connections a run opens, how the
// cost grows with the number of lines, and how the cut functions grow with
// the size of a reply.
#include "bench_support.h"
#include "conversion.h"
#include "error.h"
#include "process.h"
#include "test_http_server.h"
#include "web_fetch.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;
using namespace vessaro::bench;
using vessaro::test::Process;
using vessaro::test::TestHttpServer;

namespace {

const auto appKey = u"0123456789"_s;

vessaro::ShortUrlService serviceOf(const TestHttpServer &server)
{
    return { server.hostAndPort(), appKey };
}

// The same GETs as the engine makes, over one easy handle that lives for the
// whole run: the least a client can do for these requests.
class PlainCurlLoop
{
public:
    PlainCurlLoop()
        : m_handle(curl_easy_init())
    {
        curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &PlainCurlLoop::append);
        curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &m_body);
    }
    ~PlainCurlLoop() { curl_easy_cleanup(m_handle); }
    PlainCurlLoop(const PlainCurlLoop &) = delete;
    PlainCurlLoop &operator=(const PlainCurlLoop &) = delete;

    void get(const std::string &url)
    {
        m_body.clear();
        curl_easy_setopt(m_handle, CURLOPT_URL, url.c_str());
        const CURLcode code = curl_easy_perform(m_handle);
        if (code != CURLE_OK)
            throw std::runtime_error(std::string("libcurl: ") + curl_easy_strerror(code));
    }

private:
    static size_t append(char *data, size_t size, size_t count, void *body)
    {
        static_cast<std::string *>(body)->append(data, size * count);
        return size * count;
    }

    CURL *m_handle;
    std::string m_body;
};

std::vector<std::string> requestUrls(const vessaro::ShortUrlService &service, qint64 count)
{
    std::vector<std::string> urls;
    urls.reserve(size_t(count));
    for (qint64 n = 0; n < count; ++n)
        urls.push_back(vessaro::requestUrlFor(service, longUrl(n)).toStdString());
    return urls;
}

// Converts and checks that every line came back, so that no figure is the
// time of a failure.
void convert(const QString &input, const vessaro::ShortUrlService &service, qint64 lines)
{
    const QString result = vessaro::chkTheUrl(input, service);
    const qint64 got = result.count(u"\r\n"_s) + 1;
    if (got != lines || !result.startsWith(u"http://t.test/"_s))
        throw std::runtime_error(
            "conversion gave " + std::to_string(got) + " lines for " + std::to_string(lines));
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

qint64 lineCount(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return file.readAll().count('\n');
}

// Runs a program to its end, within a bound: its time by the clock and its
// own CPU time.
Timing runToEnd(
    const std::vector<std::string> &arguments, const Process::Options &options, std::chrono::seconds bound)
{
    Process child(arguments, options);
    const auto exitCode = child.waitForExit(bound);
    if (!exitCode || *exitCode != 0)
        throw std::runtime_error(arguments.front() + (exitCode ? " failed" : " did not end in time"));
    return { std::chrono::duration<double>(*child.exitedAt() - child.startedAt()).count(),
        child.cpuSeconds() };
}

void perLineCost()
{
    note(u"1: per-line cost on loopback"_s);
    TestHttpServer server(TestHttpServer::shorteningService());
    const auto service = serviceOf(server);
    constexpr qint64 lines = 2000;
    constexpr int reps = 9;
    const QString input = longUrlLines(lines, u"\r\n"_s);
    const auto urls = requestUrls(service, lines);
    PlainCurlLoop plain;

    const auto fastest = fastestInTurns(reps,
        {
            [&] { return timed([&] { convert(input, service, lines); }); },
            [&] {
                return timed([&] {
                    for (const std::string &url : urls)
                        plain.get(url);
                });
            },
        });
    const double engine = fastest[0].wall / lines;
    const double baseline = fastest[1].wall / lines;

    // One curl process per line costs milliseconds, so fewer lines do.
    constexpr qint64 shellLines = 100;
    QTemporaryDir dir;
    const QString urlFile = dir.filePath(u"urls.txt"_s);
    QByteArray urlBytes;
    for (qint64 n = 0; n < shellLines; ++n)
        urlBytes += QByteArray::fromStdString(urls[size_t(n)]) + '\n';
    writeFile(urlFile, urlBytes);
    const std::vector<std::string> shellLoop { "/bin/sh", "-c",
        "while IFS= read -r url; do curl -s -g \"$url\" || exit 1; done" };
    Process::Options shellOptions;
    shellOptions.stdinPath = urlFile.toStdString();
    shellOptions.stdoutPath = dir.filePath(u"replies.txt"_s).toStdString();
    const auto shellRuns
        = fastestInTurns(3, { [&] { return runToEnd(shellLoop, shellOptions, std::chrono::seconds(120)); } });
    const double shell = shellRuns[0].wall / shellLines;

    printRow(u"1"_s, u"chkTheUrl, %1 lines, per line"_s.arg(lines), formatSeconds(engine));
    printRow(u"1a"_s, u"plain libcurl loop, one reused easy handle, per line"_s, formatSeconds(baseline));
    printRow(u"1a"_s, u"chkTheUrl / plain libcurl"_s, formatRatio(engine / baseline), u"<= 1.10 x"_s,
        verdict(engine / baseline <= 1.10));
    printRow(u"1b"_s, u"shell loop, one curl process per line, %1 lines, per line"_s.arg(shellLines),
        formatSeconds(shell));
    printRow(u"1b"_s, u"shell loop / chkTheUrl"_s, formatRatio(shell / engine), u">= 5 x"_s,
        verdict(shell / engine >= 5.0));
}

void connections()
{
    note(u"2: connections per run"_s);
    constexpr qint64 lines = 1000;
    TestHttpServer server(TestHttpServer::shorteningService());
    convert(longUrlLines(lines, u"\r\n"_s), serviceOf(server), lines);
    const int accepted = server.acceptedConnections();
    printRow(u"2"_s, u"TCP connections accepted, chkTheUrl over %1 lines"_s.arg(lines),
        QString::number(accepted), u"1"_s, verdict(accepted == 1));
}

const auto instantReply = u"[{\"url_short\":\"http://t.test/1\",\"url_long\":\"x\",\"type\":0}]"_s;

// chkTheUrl with replies that come at once: the engine's own work alone.
void convertWithInstantReplies(const QString &input, const vessaro::ShortUrlService &service, qint64 lines)
{
    const vessaro::PageFetch instant = [](const QString &) { return instantReply; };
    // Every line gives "http://t.test/1", 15 characters, joined by CR LF.
    if (vessaro::chkTheUrl(input, service, instant).size() != lines * 17 - 2)
        throw std::runtime_error("the conversion lost lines");
}

// The same work counted in instructions (callgrind), which no other process
// can disturb and no cache can stretch: where the times grow faster than the
// lines, this tells whether the work does too.
void instructionGrowth()
{
    const QString valgrind = QStandardPaths::findExecutable(u"valgrind"_s);
    if (valgrind.isEmpty()) {
        note(u"no valgrind: instructions not counted"_s);
        return;
    }
    QTemporaryDir dir;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<double> counts;
    for (qint64 lines : { qint64(10'000), qint64(100'000) }) {
        const QString out = dir.filePath(u"callgrind-%1.out"_s.arg(lines));
        Process::Options options;
        options.stdoutPath = "/dev/null";
        runToEnd(
            { valgrind.toStdString(), "-q", "--tool=callgrind", "--toggle-collect=vessaro::chkTheUrl*",
                "--callgrind-out-file=" + out.toStdString(), self, "instant-once", std::to_string(lines) },
            options, std::chrono::minutes(10));
        counts.push_back(callgrindTotal(out));
    }
    const double growth = counts[1] / counts[0];
    printRow(u"3"_s, u"chkTheUrl, replies at once, instructions 100k lines / 10k lines"_s,
        formatRatio(growth), u"<= 10.5 x"_s, verdict(growth <= 10.5));
}

void scaling(const QString &cliPath)
{
    note(u"3: cost per line at 1k, 10k and 100k lines"_s);
    std::map<qint64, QString> inputs;
    for (qint64 lines : scalingLineCounts)
        inputs[lines] = longUrlLines(lines, u"\r\n"_s);

    // The engine's own work, splitting and joining included, with replies
    // that come at once: many quick runs, little noise.
    {
        const vessaro::ShortUrlService service { u"127.0.0.1:9"_s, appKey };
        printScaling(u"chkTheUrl, replies at once"_s, perLineAtScale(9, [&](qint64 lines) {
            return timed([&] { convertWithInstantReplies(inputs[lines], service, lines); });
        }));
        instructionGrowth();
    }

    // Over loopback. Process CPU time: the engine's thread and the server's.
    {
        TestHttpServer server(TestHttpServer::shorteningService());
        const auto service = serviceOf(server);
        printScaling(u"chkTheUrl over loopback"_s, perLineAtScale(2, [&](qint64 lines) {
            return timed([&] { convert(inputs[lines], service, lines); });
        }));
    }

    // The command-line converter, start to end: reading, splitting, joining
    // and writing included. CPU time is the converter's own; its start is
    // paid once per run, so at 1k lines it runs ten times only.
    QTemporaryDir dir;
    std::map<qint64, QString> inputPaths;
    for (qint64 lines : scalingLineCounts) {
        inputPaths[lines] = dir.filePath(u"input-%1.txt"_s.arg(lines));
        writeFile(inputPaths[lines], longUrlLines(lines, u"\n"_s).toUtf8() + '\n');
    }
    int accepted = 0;
    const auto perLine = perLineAtScale(
        2,
        [&](qint64 lines) {
            TestHttpServer server(TestHttpServer::shorteningService());
            Process::Options options;
            options.stdinPath = inputPaths[lines].toStdString();
            options.stdoutPath = dir.filePath(u"output.txt"_s).toStdString();
            const Timing run
                = runToEnd({ cliPath.toStdString(), "--api-host", server.hostAndPort().toStdString(),
                               "--app-key", appKey.toStdString() },
                    options, std::chrono::seconds(600));
            if (lineCount(dir.filePath(u"output.txt"_s)) != lines)
                throw std::runtime_error("vessaro-cli gave the wrong number of lines");
            accepted = std::max(accepted, server.acceptedConnections());
            return run;
        },
        10);
    printScaling(u"vessaro-cli"_s, perLine);
    printRow(u"2"_s, u"TCP connections accepted, vessaro-cli, each run up to 100k lines"_s,
        QString::number(accepted), u"1"_s, verdict(accepted == 1));
}

// A reply of the service padded to size characters with a long url_long,
// text full of quotes and near misses of the tags.
QString replyOfSize(qint64 size, bool withTags, bool tagsLast)
{
    const QString object
        = u"{\"url_short\":\"http://t.test/abc\",\"url_long\":\"http://x.test/\",\"type\":0}"_s;
    const QString filler = u"\"url_shor\":\"http://guide.example.com/item.htm?id=1\",\"url_lon\":0,"_s;
    QString text;
    text.reserve(size + filler.size());
    text += u'[';
    if (withTags && !tagsLast)
        text += object + u',';
    while (text.size() < size - object.size() - 2)
        text += filler;
    text.truncate(std::max<qint64>(1, size - object.size() - 2));
    text += u',';
    text += withTags && tagsLast ? object : QString(object.size(), u'x');
    text += u']';
    return text;
}

// Time per call of job on a text of size characters, over enough calls that
// a small text is timed for tens of milliseconds, and at least 8 for the
// largest.
double perCall(double size, const std::function<void()> &job, int maxCalls)
{
    const int calls = std::clamp(int(256e6 / size), 8, maxCalls);
    return fastestOf(3, [&] {
        for (int i = 0; i < calls; ++i)
            job();
    }) / calls;
}

QString sizeName(double bytes)
{
    return bytes >= 1e6 ? u"%1 MB"_s.arg(bytes / 1e6) : u"%1 KB"_s.arg(bytes / 1e3);
}

// Cost per byte at the largest size (16 MB) over that at 1 MB: about 1 when
// the cost is linear, the size ratio (16) when it is quadratic. The goal, 4,
// lies halfway between on a log scale: caches and page faults move the
// cost per byte by up to 2, which must not pass for a quadratic.
double perByteGrowth(const std::vector<double> &sizes, const std::vector<double> &seconds)
{
    const auto oneMegabyte = size_t(std::find(sizes.begin(), sizes.end(), 1e6) - sizes.begin());
    return (seconds.back() / sizes.back()) / (seconds[oneMegabyte] / sizes[oneMegabyte]);
}

QString timesBySize(const std::vector<double> &sizes, const std::vector<double> &seconds)
{
    QString times;
    for (size_t i = 0; i < sizes.size(); ++i)
        times += (i ? u", "_s : QString()) + sizeName(sizes[i]) + u" "_s + formatSeconds(seconds[i]);
    return times;
}

// Sizes in powers of ten: 16 MB is then below the fetch's 16 MiB cap, and
// below the size from which the C library maps every copy afresh, which
// would add page faults that smaller sizes do not pay.
const std::vector<double> replySizes { 1e3, 16e3, 256e3, 1e6, 4e6, 16e6 };

void cutFunctions()
{
    note(u"4: the cut functions on replies from 1 KB to 16 MB"_s);
    struct Shape
    {
        QString name;
        bool withTags;
        bool tagsLast;
    };
    const std::vector<Shape> shapes {
        { u"short URL first"_s, true, false },
        { u"short URL last"_s, true, true },
        { u"no short URL"_s, false, false },
    };
    for (const Shape &shape : shapes) {
        std::vector<double> cut;
        for (double size : replySizes) {
            const QString reply = replyOfSize(qint64(size), shape.withTags, shape.tagsLast);
            const QString expected = shape.withTags ? u"http://t.test/abc"_s : QString();
            if (vessaro::cutStr(reply) != expected)
                throw std::runtime_error("cutStr gave the wrong text");
            volatile qsizetype sink = 0;
            cut.push_back(perCall(
                size, [&] { sink = sink + vessaro::cutStr(reply).size(); }, 50000));
        }
        note(u"cutStr, %1: %2"_s.arg(shape.name, timesBySize(replySizes, cut)));
        const double growth = perByteGrowth(replySizes, cut);
        printRow(u"4"_s, u"cutStr, %1: 1 KB / 16 MB per call"_s.arg(shape.name),
            formatSeconds(cut.front()) + u" / "_s + formatSeconds(cut.back()));
        printRow(u"4"_s, u"cutStr, %1: per byte, 16 MB / 1 MB"_s.arg(shape.name), formatRatio(growth),
            u"<= 4 x"_s, verdict(growth <= 4.0));
    }

    // The same replies fetched from the server and cut, as a conversion meets them.
    QByteArray body;
    TestHttpServer server([&body](const std::string &) {
        TestHttpServer::Reply reply;
        reply.body = body;
        return reply;
    });
    const QString url = server.baseUrl() + u"/short_url/shorten.json"_s;
    std::vector<double> perFetch;
    for (double size : replySizes) {
        body = replyOfSize(qint64(size), true, true).toUtf8();
        perFetch.push_back(perCall(
            size,
            [&] {
                if (vessaro::cutStr(wm::GetPageText(url)).isEmpty())
                    throw std::runtime_error("no short URL in the big reply");
            },
            1000));
    }
    note(u"GetPageText + cutStr: %1"_s.arg(timesBySize(replySizes, perFetch)));
    const double growth = perByteGrowth(replySizes, perFetch);
    printRow(u"4"_s, u"GetPageText + cutStr: 1 KB / 16 MB per call"_s,
        formatSeconds(perFetch.front()) + u" / "_s + formatSeconds(perFetch.back()));
    printRow(u"4"_s, u"GetPageText + cutStr: per byte, 16 MB / 1 MB"_s, formatRatio(growth), u"<= 4 x"_s,
        verdict(growth <= 4.0));
}

// Parallel requests against a service that takes 20 ms over each reply: the
// command-line converter over 1,000 lines with --parallel 8 beside --parallel 1.
void parallelRequests(const QString &cliPath)
{
    note(u"12: parallel requests, replies after 20 ms"_s);
    constexpr qint64 lines = 1000;
    QTemporaryDir dir;
    const QString inputPath = dir.filePath(u"input.txt"_s);
    const QString outputPath = dir.filePath(u"output.txt"_s);
    writeFile(inputPath, longUrlLines(lines, u"\n"_s).toUtf8() + '\n');
    std::map<int, int> accepted;
    const auto run = [&](int parallel) {
        TestHttpServer server([](const std::string &) {
            TestHttpServer::Reply reply;
            reply.body = "[{\"url_short\":\"http://t.test/a\",\"url_long\":\"x\",\"type\":0}]";
            reply.delay = std::chrono::milliseconds(20);
            return reply;
        });
        Process::Options options;
        options.stdinPath = inputPath.toStdString();
        options.stdoutPath = outputPath.toStdString();
        const Timing timing
            = runToEnd({ cliPath.toStdString(), "--api-host", server.hostAndPort().toStdString(), "--app-key",
                           appKey.toStdString(), "--parallel", std::to_string(parallel) },
                options, std::chrono::seconds(300));
        if (lineCount(outputPath) != lines)
            throw std::runtime_error("vessaro-cli gave the wrong number of lines");
        accepted[parallel] = std::max(accepted[parallel], server.acceptedConnections());
        return timing;
    };
    const auto fastest = fastestInTurns(3, { [&] { return run(1); }, [&] { return run(8); } });
    printRow(u"12"_s, u"vessaro-cli, %1 lines, replies after 20 ms: --parallel 1 / 8"_s.arg(lines),
        formatSeconds(fastest[0].wall) + u" / "_s + formatSeconds(fastest[1].wall));
    const double speedUp = fastest[0].wall / fastest[1].wall;
    printRow(u"12"_s, u"vessaro-cli, --parallel 1 / --parallel 8, time"_s, formatRatio(speedUp), u">= 7 x"_s,
        verdict(speedUp >= 7));
    printRow(u"12"_s, u"TCP connections accepted, --parallel 8"_s, QString::number(accepted[8]), u"<= 8"_s,
        verdict(accepted[8] <= 8));
}

// The command-line converter's memory over 100,000 lines read from a file:
// what it holds is the input text and the lines under way, not every result.
void cliMemory(const QString &cliPath)
{
    note(u"13: vessaro-cli resident memory, 100k lines from a file"_s);
    constexpr qint64 lines = 100'000;
    QTemporaryDir dir;
    const QString inputPath = dir.filePath(u"input.txt"_s);
    const QString outputPath = dir.filePath(u"output.txt"_s);
    const QByteArray input = longUrlLines(lines, u"\n"_s).toUtf8() + '\n';
    writeFile(inputPath, input);
    TestHttpServer server(TestHttpServer::shorteningService());
    Process::Options options;
    options.stdoutPath = outputPath.toStdString();
    // GNU time forks the program and reads its peak from wait4: a child
    // spawned from here directly would be charged this process's own peak,
    // which the kernel carries over from the address space that exec left.
    const QString timeProgram = QStandardPaths::findExecutable(u"time"_s, { u"/usr/bin"_s });
    if (timeProgram.isEmpty()) {
        note(u"no /usr/bin/time: memory not measured"_s);
        return;
    }
    const QString peakPath = dir.filePath(u"peak.txt"_s);
    qint64 peak = 0;
    // The least of three: memory is what the program asks for, but a busy
    // machine can still move it a little.
    for (int run = 0; run < 3; ++run) {
        runToEnd({ timeProgram.toStdString(), "-f", "%M", "-o", peakPath.toStdString(), cliPath.toStdString(),
                     "--api-host", server.hostAndPort().toStdString(), "--app-key", appKey.toStdString(),
                     inputPath.toStdString() },
            options, std::chrono::minutes(5));
        if (lineCount(outputPath) != lines)
            throw std::runtime_error("vessaro-cli gave the wrong number of lines");
        QFile peakFile(peakPath);
        if (!peakFile.open(QIODevice::ReadOnly))
            throw std::runtime_error("time wrote no peak");
        const qint64 kib = peakFile.readAll().trimmed().toLongLong();
        peak = run == 0 ? kib : std::min(peak, kib);
    }
    printRow(
        u"13"_s, u"vessaro-cli, input file of %1 lines"_s.arg(lines), formatMiB(double(input.size()) / 1024));
    printRow(u"13"_s, u"vessaro-cli, %1 lines from a file: peak resident memory"_s.arg(lines),
        formatMiB(double(peak)), u"<= 40 MB"_s, verdict(double(peak) * 1024 <= 40e6));
}

} // namespace

int main(int argc, char *argv[])
{
    // One conversion with replies at once, for callgrind to count.
    if (argc == 3 && std::string(argv[1]) == "instant-once") {
        const qint64 lines = std::atoll(argv[2]);
        convertWithInstantReplies(longUrlLines(lines, u"\r\n"_s), { u"127.0.0.1:9"_s, appKey }, lines);
        return 0;
    }
    // The items to run, all when none is named: per-line, connections, scaling, cut, parallel, memory.
    QStringList items;
    for (int i = 1; i < argc; ++i)
        items << QString::fromLocal8Bit(argv[i]);
    const auto wanted = [&items](const QString &item) { return items.isEmpty() || items.contains(item); };
    try {
        if (wanted(u"per-line"_s))
            perLineCost();
        if (wanted(u"connections"_s))
            connections();
        if (wanted(u"scaling"_s))
            scaling(QString::fromUtf8(VESSARO_CLI_PATH));
        if (wanted(u"cut"_s))
            cutFunctions();
        if (wanted(u"parallel"_s))
            parallelRequests(QString::fromUtf8(VESSARO_CLI_PATH));
        if (wanted(u"memory"_s))
            cliMemory(QString::fromUtf8(VESSARO_CLI_PATH));
    } catch (const vessaro::Error &error) {
        std::fprintf(stderr, "error %d: %s\n", error.number(), qPrintable(error.description()));
        return 1;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
