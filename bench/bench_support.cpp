/*
 * Times jobs by wall clock and by the CPU time of the process, and turns the results into rows of
 * a benchmark table. Measurements build on one another: a job run through timed gives one Timing,
 * fastestInTurns keeps the lowest figures over several rounds, and perLineAtScale feeds it jobs
 * whose times are divided by the lines handled. The rest makes repeatable input URLs, reads memory
 * figures from /proc and a total from a callgrind file, and formats numbers. Rows go to standard
 * output and notes to standard error, so the table can be redirected alone.
 */
#include "bench_support.h"

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::bench {

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts the CPU time of all threads of the process, so over an interval it can exceed the wall
// clock.
double processCpuSeconds()
{
    timespec used {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return double(used.tv_sec) + double(used.tv_nsec) * 1e-9;
}

Timing timed(const std::function<void()> &job)
{
    const auto start = Clock::now();
    const double cpuStart = processCpuSeconds();
    job();
    return { secondsSince(start), processCpuSeconds() - cpuStart };
}

// Runs every job once per round rather than one job to its end, so that a slow spell of the
// machine is spread over the jobs. The lowest wall and CPU times are kept separately and may come
// from different rounds; with reps below 1 both stay infinite.
std::vector<Timing> fastestInTurns(int reps, const std::vector<std::function<Timing()>> &jobs)
{
    constexpr double never = std::numeric_limits<double>::infinity();
    std::vector<Timing> fastest(jobs.size(), Timing { never, never });
    for (int rep = 0; rep < reps; ++rep) {
        for (size_t i = 0; i < jobs.size(); ++i) {
            const Timing run = jobs[i]();
            fastest[i].wall = std::min(fastest[i].wall, run.wall);
            fastest[i].cpu = std::min(fastest[i].cpu, run.cpu);
        }
    }
    return fastest;
}

double fastestOf(int reps, const std::function<void()> &job)
{
    return fastestInTurns(reps, { [&job] { return timed(job); } }).front().wall;
}

std::vector<Timing> perLineAtScale(
    int reps, const std::function<Timing(qint64 lines)> &runOnce, qint64 maxRepeats)
{
    const qint64 mostLines = scalingLineCounts.back();
    std::vector<std::function<Timing()>> jobs;
    for (qint64 lines : scalingLineCounts) {
        // Small inputs are repeated so that each job handles a similar number of lines: if the
        // last count is 100,000, a count of 1,000 runs 100 times, unless maxRepeats is lower. No
        // count may exceed the last one, or repeats becomes 0 and the division below has no lines
        // to divide by.
        const qint64 repeats = std::min(maxRepeats, mostLines / lines);
        jobs.push_back([lines, repeats, &runOnce] {
            Timing sum;
            for (qint64 i = 0; i < repeats; ++i) {
                const Timing run = runOnce(lines);
                sum.wall += run.wall;
                sum.cpu += run.cpu;
            }
            const double done = double(repeats * lines);
            return Timing { sum.wall / done, sum.cpu / done };
        });
    }
    return fastestInTurns(reps, jobs);
}

void printScaling(const QString &what, const std::vector<Timing> &perLine)
{
    for (size_t i = 0; i < scalingLineCounts.size(); ++i) {
        printRow(u"3"_s, u"%1, %2 lines, per line: clock / CPU"_s.arg(what).arg(scalingLineCounts[i]),
            formatSeconds(perLine[i].wall) + u" / "_s + formatSeconds(perLine[i].cpu));
    }
    // Per-line times are turned back into a ratio of totals for ten times the lines: 2.00 us at
    // index 1 and 2.08 us at index 2 give 10.4, a pass.
    const double growth = 10.0 * perLine[2].cpu / perLine[1].cpu;
    printRow(u"3"_s, u"%1, CPU time 100k lines / 10k lines"_s.arg(what), formatRatio(growth), u"<= 10.5 x"_s,
        verdict(growth <= 10.5));
}

// Depends on n alone, so runs are comparable, and the id keeps URLs distinct. For n = 13, ref is
// 102947 % 100000 = 2947.
QString longUrl(qint64 n)
{
    return u"http://guide.example.com/item.htm?id="_s + QString::number(10'000'000 + n)
        + u"&spm=a1z10.3-c.w4002-"_s + QString::number(n % 9973)
        + u"&utm_source=vessaro&utm_medium=list&ref="_s + QString::number(n * 7919 % 100'000) + u"#detail"_s;
}

QString longUrlLines(qint64 count, const QString &separator)
{
    QString text;
    // An estimate only, since URL lengths vary with n; the text still grows if it falls short.
    text.reserve(count * (longUrl(count).size() + separator.size()));
    for (qint64 n = 0; n < count; ++n) {
        if (n > 0)
            text += separator;
        text += longUrl(n);
    }
    return text;
}

std::int64_t monotonicNanoseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

namespace {
qint64 statusKiB(const char *key)
{
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray wanted(key);
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The key carries its colon, so it matches a whole field name; "VmRSS: 1234 kB" yields
        // 1234.
        if (line.startsWith(wanted))
            return line.mid(wanted.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}
} // namespace

qint64 residentKiB()
{
    return statusKiB("VmRSS:");
}

qint64 peakResidentKiB()
{
    return statusKiB("VmHWM:");
}

QString formatSeconds(double seconds)
{
    if (seconds < 1e-3)
        return QString::number(seconds * 1e6, 'f', seconds < 1e-5 ? 2 : 1) + u" us"_s;
    if (seconds < 1.0)
        return QString::number(seconds * 1e3, 'f', seconds < 1e-2 ? 2 : 1) + u" ms"_s;
    return QString::number(seconds, 'f', 2) + u" s"_s;
}

QString formatRatio(double ratio)
{
    return QString::number(ratio, 'f', ratio < 10 ? 2 : 1) + u" x"_s;
}

QString formatMiB(double kib)
{
    return QString::number(kib / 1024.0, 'f', 1) + u" MiB"_s;
}

void printRow(const QString &item, const QString &figure, const QString &measured, const QString &goal,
    const QString &verdict)
{
    std::printf("%-3s %-62s %-20s %-14s %s\n", qPrintable(item), qPrintable(figure), qPrintable(measured),
        qPrintable(goal), qPrintable(verdict));
    std::fflush(stdout);
}

QString verdict(bool met)
{
    return met ? u"PASS"_s : u"MISS"_s;
}

void note(const QString &text)
{
    std::fprintf(stderr, "  %s\n", qPrintable(text));
    std::fflush(stderr);
}

double callgrindTotal(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("callgrind wrote nothing");
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("totals:"))
            return line.mid(7).trimmed().toDouble();
    }
    throw std::runtime_error("callgrind counted nothing");
}

} // namespace vessaro::bench
