#pragma once

// What the parts of the service's benchmark share: the run's folders and
// counts, pinning to cores, other processes' CPU and memory from /proc, the
// server and nginx as processes, shortening through a server, its commit
// figures.
//
// Pinning: with two cores or more, every server (vessaro-server with all its
// threads, nginx's master and worker) runs on core 0 and wrk on core 1, as
// `taskset` would set them (the affinity is inherited from the spawning
// thread). Server CPU per request is utime + stime from /proc/PID/stat over
// the load window, divided by the requests wrk completed: on a shared machine
// it moves less than requests per second.

#include "bench_support.h"
#include "service_processes.h"

#include <sys/types.h>

#include <QString>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vessaro::bench {

// How much a run does. A quick run (--quick) only checks that every part
// still runs: its counts are cut and its figures mean nothing.
struct Counts
{
    int reps = 3; // turns of each side; the best counts
    int loadSeconds = 4; // one wrk run
    double rawSeconds = 3; // one raw-database run
    int cliLines = 100'000;
    int networkLines = 20'000; // each run of items 17 and 18
    std::size_t corpusUrls = 20'000;
    double parserSeconds = 1.0; // CPU time of one turn of the URL parser
    double pageSeconds = 1.5; // one turn of one kind of admin page
    // The link databases: the growth runs all three, the random redirects the
    // middle one, the admin page the first and the last.
    std::uint64_t fewLinks = 10'000;
    std::uint64_t someLinks = 1'000'000;
    std::uint64_t manyLinks = 10'000'000;

    static Counts quick();
};

inline Counts g_counts;
inline std::filesystem::path g_folder; // the databases of this run
inline std::filesystem::path g_cache; // the link databases, kept between runs
inline bool g_twoCores = false;

constexpr int kServerCore = 0;
constexpr int kLoadCore = 1;

// The calling thread's affinity, which processes it spawns inherit; -1 for
// every core.
void pinThisThread(int core);

// Runs make (which spawns) with this thread on core; unpinned afterwards.
template <typename Make> auto onCore(int core, Make make)
{
    pinThisThread(core);
    struct Unpin
    {
        ~Unpin() { pinThisThread(-1); }
    } unpin;
    return make();
}

// utime + stime of the processes, in seconds.
double cpuSecondsOf(const std::vector<pid_t> &pids);

// A process and its children (nginx's master and worker).
std::vector<pid_t> withChildren(pid_t parent);

// RssAnon and RssFile in KiB.
std::pair<qint64, qint64> residentOf(pid_t pid);

// "10k", "1M": a count of links as the rows name it.
QString countName(std::uint64_t count);
// "100,000".
QString withThousands(std::uint64_t count);
QString perSecond(double value);
QString microseconds(double seconds);

std::string sqliteDatabase(const std::filesystem::path &path);

// A new key of the database (keys are kept as digests only); makes the schema
// of a new database.
std::string keyOf(const std::string &database);

// vessaro-server --threads 1 on the database, on the server core, its log in
// the run's folder under name.
std::unique_ptr<test::ServerProcess> startServer(
    const std::string &database, const std::string &name, std::vector<std::string> settings = {});

// nginx with one worker answering `return 302` on every path, on the server
// core; its access log buffered as the server's is, so both pay alike for it.
std::unique_ptr<test::Nginx> startNginx();

// Shortens the URLs through the server, 16 clients at once; the code of each
// (empty where the server refused it).
std::vector<std::string> shortenAll(int port, const std::string &key, const std::vector<std::string> &urls);

// vessaro_links_created_total and vessaro_commit_batches_total of a server,
// from its admin listener.
std::pair<double, double> linksAndBatches(int adminPort);

} // namespace vessaro::bench
