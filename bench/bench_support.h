#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What every benchmark shares: timing on a busy machine, the sample input,
// the rows of the result table.
namespace vessaro::bench {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start);

// CPU time of this process, all threads, in seconds.
double processCpuSeconds();

// How long a run took: by the clock, and in CPU time. Other processes on the
// machine stretch the first; the second is the work itself.
struct Timing
{
    double wall = 0;
    double cpu = 0;
};

// Times job in this process.
Timing timed(const std::function<void()> &job);

// Runs each of the jobs reps times, taking turns, and returns for each job
// its fastest wall time and its least CPU time. The machine is shared: the
// fastest run is the one least disturbed by others, and taking turns spreads
// any slow spell evenly.
std::vector<Timing> fastestInTurns(int reps, const std::vector<std::function<Timing()>> &jobs);

// The fastest of reps runs of job, in seconds by the clock.
double fastestOf(int reps, const std::function<void()> &job);

// The sizes of the scaling runs. Each size is run over and over until it has
// done as many lines as the largest, so that every job lasts about as long
// and meets the same disturbances from other processes.
inline const std::vector<qint64> scalingLineCounts { 1'000, 10'000, 100'000 };

// The cost per line at each of the sizes: runOnce(lines) times one run (and
// may leave its preparation out), repeated up to the largest size's lines but
// at most maxRepeats times; fastest of reps turns.
std::vector<Timing> perLineAtScale(
    int reps, const std::function<Timing(qint64 lines)> &runOnce, qint64 maxRepeats = 100);

// The rows of a scaling series; the goal (100k lines cost at most 10.5 x 10k)
// is judged on CPU time, the work itself.
void printScaling(const QString &what, const std::vector<Timing> &perLine);

// A long URL of the kind users paste, distinct for every n, about 110
// characters with "?", "&", "=" and "#" in it.
QString longUrl(qint64 n);

// count long URLs, lines joined by separator (CR LF for the engine).
QString longUrlLines(qint64 count, const QString &separator);

// The time of CLOCK_MONOTONIC in nanoseconds; a child process compares it
// with the start time its parent hands down.
std::int64_t monotonicNanoseconds();

// VmRSS and VmHWM of this process in KiB, from /proc/self/status.
qint64 residentKiB();
qint64 peakResidentKiB();

// "38.2 us", "4.10 ms", "1.25 s".
QString formatSeconds(double seconds);
QString formatRatio(double ratio);
QString formatMiB(double kib);

// One row of the result table, on standard output: the item it belongs to,
// what was measured, the figure, the goal and PASS or MISS (or nothing when
// the row has no goal of its own).
void printRow(const QString &item, const QString &figure, const QString &measured, const QString &goal = {},
    const QString &verdict = {});
QString verdict(bool met);

// Progress and notes go to standard error, apart from the table.
void note(const QString &text);

// The instructions counted in a callgrind output file; throws when it has none.
double callgrindTotal(const QString &path);

} // namespace vessaro::bench
