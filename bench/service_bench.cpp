// The service's benchmarks, items 7 to 11 and 14 to 16 of the table:
// vessaro-server under wrk beside nginx `return 302` (cached and random
// redirects, growth from 10k to 10M links, memory), shortening beside raw
// SQLite and raw libpq commits, vessaro-cli through the server beside raw
// commits of the same rows, the URL parser's share of the server's CPU, and
// the admin page's links list at 10k and 10M links. Every load goes to
// 127.0.0.1, for a fixed time.
//
//   vessaro_bench_service --folder DIR [--cache DIR] [redirects] [growth] [shortens] [cli] [url] [admin]
//
// DIR holds the databases of one run (put it on the disk being measured); the
// cache folder keeps the 10k, 1M and 10M link databases between runs, since
// building the largest takes minutes. The PostgreSQL rows need
// VESSARO_TEST_POSTGRES (bench/run_service starts a throwaway cluster).
//
// Pinning: with two cores or more, every server (vessaro-server with all its
// threads, nginx's master and worker) runs on core 0 and wrk on core 1, as
// `taskset` would set them (the affinity is inherited from the spawning
// thread). Server CPU per request is utime + stime from /proc/PID/stat over
// the load window, divided by the requests wrk completed: on a shared machine
// it moves less than requests per second.

#include "bench_support.h"
#include "service_processes.h"
#include "test_http_server.h"
#include "url/whatwg_url.h"
#include "url_corpus.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <dirent.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <QString>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using vessaro::test::HttpClient;
using vessaro::test::Nginx;
using vessaro::test::Process;
using vessaro::test::ServerProcess;

namespace vessaro::bench {
namespace {

constexpr int kReps = 3; // turns of each side; the best counts
constexpr int kLoadSeconds = 4; // one wrk run
constexpr double kRawSeconds = 3; // one raw-database run
constexpr int kCliLines = 100'000;
constexpr int kServerCore = 0;
constexpr int kLoadCore = 1;

std::filesystem::path g_folder;
std::filesystem::path g_cache;
int g_runs = 0; // makes every shortened URL of the whole run new
bool g_twoCores = false;

// wrk scripts: a list of codes in turn, a random code out of the links the
// benchmark wrote (linkCode below, the same arithmetic), or a new long URL on
// every request.
constexpr const char *kListScript = R"lua(
local paths = {}
local i = 0
function init(args)
  for line in io.lines(args[1]) do paths[#paths + 1] = "/" .. line end
end
function request()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
)lua";

constexpr const char *kRandomScript = R"lua(
local n
local chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
function init(args)
  n = tonumber(args[1])
  math.randomseed(tonumber(args[2]))
end
function request()
  local v = (math.random(0, n - 1) * 1000003 + 7) % 3521614606208
  local s = {}
  for k = 7, 1, -1 do
    local d = v % 62
    s[k] = chars:sub(d + 1, d + 1)
    v = (v - d) / 62
  end
  return wrk.format("GET", "/" .. table.concat(s))
end
)lua";

constexpr const char *kShortenScript = R"lua(
local prefix
local n = 0
function init(args)
  prefix = "/short_url/shorten.json?source=" .. args[1] .. "&url_long=http%3A%2F%2Fbench.example%2F" .. args[2] .. "%2F"
end
function request()
  n = n + 1
  return wrk.format("GET", prefix .. n .. "%3Fq%3D" .. n)
end
)lua";

// The number of link i's code in a benchmark database: i spread over all 62^7
// codes (1000003 is prime to 62, so no two links share one).
std::uint64_t linkNumber(std::uint64_t i)
{
    return (i * 1000003 + 7) % 3521614606208ULL;
}

// Seven base-62 digits, in ASCII order: codes sort as their numbers do.
std::string codeOfNumber(std::uint64_t v)
{
    static constexpr char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string code(7, '0');
    for (int k = 6; k >= 0; --k) {
        code[std::size_t(k)] = kChars[v % 62];
        v /= 62;
    }
    return code;
}

std::string linkCode(std::uint64_t i)
{
    return codeOfNumber(linkNumber(i));
}

// The code half way down the links of linksDatabase(links), newest first.
std::string middleCode(std::uint64_t links)
{
    std::vector<std::uint64_t> numbers(links);
    for (std::uint64_t i = 0; i < links; ++i)
        numbers[i] = linkNumber(i);
    const auto middle = numbers.begin() + std::ptrdiff_t(links / 2);
    std::nth_element(numbers.begin(), middle, numbers.end());
    return codeOfNumber(*middle);
}

// The calling thread's affinity, which processes it spawns inherit.
void pinThisThread(int core)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (core < 0) {
        for (int c = 0; c < CPU_SETSIZE && c < int(std::thread::hardware_concurrency()); ++c)
            CPU_SET(c, &set);
    } else {
        CPU_SET(g_twoCores ? core : 0, &set);
    }
    sched_setaffinity(0, sizeof set, &set);
}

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
double cpuSecondsOf(const std::vector<pid_t> &pids)
{
    double ticks = 0;
    for (pid_t pid : pids) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const auto paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(paren + 2));
        std::string field;
        // Fields from the third on: state is the first here; utime and stime the 12th and 13th.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14 || i == 15)
                ticks += std::stod(field);
        }
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// A process and its children (nginx's master and worker).
std::vector<pid_t> withChildren(pid_t parent)
{
    std::vector<pid_t> pids { parent };
    if (DIR *proc = opendir("/proc")) {
        while (dirent *entry = readdir(proc)) {
            const pid_t pid = pid_t(std::atoi(entry->d_name));
            if (pid <= 0)
                continue;
            std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            const auto paren = stat.rfind(')');
            if (paren == std::string::npos)
                continue;
            std::istringstream fields(stat.substr(paren + 2));
            std::string state;
            long ppid = 0;
            if (fields >> state >> ppid && ppid == parent)
                pids.push_back(pid);
        }
        closedir(proc);
    }
    return pids;
}

// RssAnon and RssFile in KiB.
std::pair<qint64, qint64> residentOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    qint64 anon = -1, file = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0)
            anon = std::stoll(line.substr(8));
        else if (line.rfind("RssFile:", 0) == 0)
            file = std::stoll(line.substr(8));
    }
    return { anon, file };
}

struct Load
{
    double perSecond = 0;
    double p99 = 0; // seconds
    double cpuPerRequest = 0; // seconds of the server's CPU
    double requests = 0;
};

double secondsOf(const std::string &number, const std::string &unit)
{
    const double value = std::stod(number);
    if (unit == "us")
        return value * 1e-6;
    if (unit == "ms")
        return value * 1e-3;
    if (unit == "m")
        return value * 60;
    return value;
}

// The best of several runs of one side: most requests/s, least p99, least CPU.
void keepBest(Load &best, const Load &load)
{
    best.perSecond = std::max(best.perSecond, load.perSecond);
    best.p99 = best.p99 == 0 ? load.p99 : std::min(best.p99, load.p99);
    best.cpuPerRequest
        = best.cpuPerRequest == 0 ? load.cpuPerRequest : std::min(best.cpuPerRequest, load.cpuPerRequest);
}

// One wrk run: one thread, `connections` connections, kLoadSeconds, on
// loadCore; the CPU of serverPids is read over its run. during, if given, is
// called a second before the end, while the load is on.
Load runWrk(int port, const char *script, const std::vector<std::string> &scriptArgs, int connections,
    const std::vector<pid_t> &serverPids, int loadCore = kLoadCore, const std::function<void()> &during = {})
{
    const auto scriptPath = g_folder / "load.lua";
    std::ofstream(scriptPath) << script;
    const auto outPath = g_folder / "wrk.out";
    std::vector<std::string> arguments { "/usr/bin/wrk", "-t1", "-c" + std::to_string(connections),
        "-d" + std::to_string(kLoadSeconds) + "s", "--timeout", "10s", "--latency", "-s", scriptPath.string(),
        "http://127.0.0.1:" + std::to_string(port), "--" };
    arguments.insert(arguments.end(), scriptArgs.begin(), scriptArgs.end());
    const double cpuBefore = cpuSecondsOf(serverPids);
    auto wrk = onCore(loadCore, [&] {
        Process::Options options;
        options.stdoutPath = outPath.string();
        options.stderrPath = (g_folder / "wrk.err").string();
        return std::make_unique<Process>(arguments, options);
    });
    if (during) {
        std::this_thread::sleep_for(std::chrono::seconds(kLoadSeconds - 1));
        during();
    }
    if (wrk->waitForExit(std::chrono::seconds(kLoadSeconds + 30)).value_or(-1) != 0)
        throw std::runtime_error("wrk failed; see " + (g_folder / "wrk.err").string());
    const double cpu = cpuSecondsOf(serverPids) - cpuBefore;

    std::ifstream file(outPath);
    std::stringstream text;
    text << file.rdbuf();
    const std::string output = text.str();
    Load load;
    std::smatch match;
    if (std::regex_search(output, match, std::regex("Requests/sec:\\s+([0-9.]+)")))
        load.perSecond = std::stod(match[1]);
    if (std::regex_search(output, match, std::regex("\\s99%\\s+([0-9.]+)(us|ms|s|m)")))
        load.p99 = secondsOf(match[1], match[2]);
    if (std::regex_search(output, match, std::regex("([0-9]+) requests in")))
        load.requests = std::stod(match[1]);
    if (std::regex_search(output, match, std::regex("Non-2xx or 3xx responses: ([0-9]+)"))
        || std::regex_search(output, match, std::regex("Socket errors: .*")))
        throw std::runtime_error("wrk saw failed requests: " + match.str());
    if (load.perSecond <= 0 || load.requests <= 0)
        throw std::runtime_error("no wrk figures in " + outPath.string());
    load.cpuPerRequest = cpu / load.requests;
    return load;
}

QString perSecond(double value)
{
    return u"%1 /s"_s.arg(value, 0, 'f', 0);
}

QString microseconds(double seconds)
{
    return u"%1 us"_s.arg(seconds * 1e6, 0, 'f', 1);
}

std::string sqliteDatabase(const std::filesystem::path &path)
{
    return "sqlite:" + path.string();
}

std::unique_ptr<ServerProcess> startServer(
    const std::string &database, const std::string &name, std::vector<std::string> settings = {})
{
    settings.insert(settings.begin(),
        { "--database", database, "--public-url", "http://127.0.0.1:8080", "--threads", "1" });
    return onCore(kServerCore, [&] {
        return std::make_unique<ServerProcess>(VESSARO_SERVER_PATH, settings, g_folder / (name + ".log"));
    });
}

std::unique_ptr<Nginx> startNginx()
{
    return onCore(
        kServerCore, [] { return std::make_unique<Nginx>(g_folder / "nginx", std::vector<int> {}); });
}

// Shortens count URLs through the server with several clients; returns the codes.
std::vector<std::string> makeCodes(int port, const std::string &key, int count)
{
    std::vector<std::string> codes(count);
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t) {
        clients.emplace_back([&, t] {
            HttpClient client(static_cast<unsigned short>(port));
            for (int i = t; i < count; i += 16) {
                const auto reply = client.tryGet("/short_url/shorten.json?source=" + key
                    + "&url_long=" + test::percentEncode("http://redirect.example/" + std::to_string(i)));
                const auto slash = reply.body.find("8080/");
                if (reply.status == 200 && slash != std::string::npos)
                    codes[i] = reply.body.substr(slash + 5, 7);
            }
        });
    }
    for (auto &client : clients)
        client.join();
    for (const auto &code : codes)
        if (code.size() != 7)
            throw std::runtime_error("shortening the redirect codes failed");
    return codes;
}

void sqliteExec(sqlite3 *db, const std::string &sql)
{
    char *error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error("SQLite: " + message + " in " + sql.substr(0, 60));
    }
}

// When every link of linksDatabase was made: one second for all.
constexpr std::int64_t kLinksCreated = 1765000000;

// A database of `links` links of one key, link i with code linkCode(i), in
// the cache folder: built once (the server makes the schema and the key, then
// the rows go in in one unsynchronised transaction) and reused when present.
std::string linksDatabase(std::uint64_t links)
{
    const auto path = g_cache / ("links-" + std::to_string(links) + ".db");
    const auto done = g_cache / ("links-" + std::to_string(links) + ".done");
    if (std::filesystem::exists(done) && std::filesystem::exists(path))
        return sqliteDatabase(path);
    note(u"building the database of %1 links (once; kept in %2)"_s.arg(links).arg(
        QString::fromStdString(g_cache.string())));
    std::filesystem::create_directories(g_cache);
    for (const char *suffix : { "", "-wal", "-shm" })
        std::filesystem::remove(path.string() + suffix);
    test::addKey(VESSARO_SERVER_PATH, sqliteDatabase(path)); // the schema, and key 1
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot open " + path.string());
    try {
        sqliteExec(db, "PRAGMA synchronous=OFF");
        sqliteExec(db, "PRAGMA cache_size=-1000000");
        // The unique index is built once at the end: sorting beats 10M random inserts.
        sqliteExec(db, "DROP INDEX links_key_url");
        sqliteExec(db, "BEGIN");
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db,
            ("INSERT INTO links (code, key_id, url_hash, long_url, created) VALUES (?1, 1, ?2, ?3, "
                + std::to_string(kLinksCreated) + ")")
                .c_str(),
            -1, &insert, nullptr);
        for (std::uint64_t i = 0; i < links; ++i) {
            const std::string code = linkCode(i);
            const std::string url = "https://www.example.com/articles/" + std::to_string(i)
                + "/a-long-title-of-the-page?utm_source=bench";
            std::uint64_t hash[4];
            std::uint64_t x = i;
            for (auto &word : hash) { // splitmix64: 32 bytes as different as SHA-256's
                x += 0x9E3779B97F4A7C15ULL;
                std::uint64_t z = x;
                z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
                z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
                word = z ^ (z >> 31);
            }
            sqlite3_bind_text(insert, 1, code.c_str(), 7, SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert, 2, hash, 32, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, url.c_str(), int(url.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(insert) != SQLITE_DONE)
                throw std::runtime_error(std::string("building the links: ") + sqlite3_errmsg(db));
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqliteExec(db, "COMMIT");
        sqliteExec(db, "CREATE UNIQUE INDEX links_key_url ON links(key_id, url_hash)");
        sqliteExec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
    std::ofstream(done) << links << '\n';
    return sqliteDatabase(path);
}

// The key of a links database: a new one each run (keys are kept as digests only).
std::string keyOf(const std::string &database)
{
    return test::addKey(VESSARO_SERVER_PATH, database);
}

// Items 7 (cached redirects) and 8 (random redirects out of 1M links, with
// item 15, memory under that load).
void redirects()
{
    note(u"redirects: nginx return 302 against vessaro-server, the same few codes"_s);
    const std::string database = sqliteDatabase(g_folder / "redirects.db");
    const std::string key = keyOf(database);
    auto server = startServer(database, "cached");
    const auto codes = makeCodes(server->port(), key, 512);
    const auto codesPath = g_folder / "codes.txt";
    {
        std::ofstream file(codesPath);
        for (const auto &code : codes)
            file << code << '\n';
    }
    auto nginx = startNginx();
    const auto nginxPids = withChildren(nginx->pid());
    const std::vector<pid_t> serverPids { server->pid() };
    const std::vector<std::string> list { codesPath.string() };

    Load nginxOne, serverOne, nginxMany, serverMany, nginxShared, serverShared;
    for (int rep = 0; rep < kReps; ++rep) {
        keepBest(nginxOne, runWrk(nginx->port(), kListScript, list, 1, nginxPids));
        keepBest(serverOne, runWrk(server->port(), kListScript, list, 1, serverPids));
        keepBest(nginxMany, runWrk(nginx->port(), kListScript, list, 32, nginxPids));
        keepBest(serverMany, runWrk(server->port(), kListScript, list, 32, serverPids));
        keepBest(nginxShared, runWrk(nginx->port(), kListScript, list, 32, nginxPids, kServerCore));
        keepBest(serverShared, runWrk(server->port(), kListScript, list, 32, serverPids, kServerCore));
    }
    for (const auto &[connections, nginxLoad, serverLoad] :
        { std::tuple { 1, nginxOne, serverOne }, std::tuple { 32, nginxMany, serverMany } }) {
        printRow(u"7"_s,
            u"cached redirect, %1 conn.: server CPU per request, nginx / ours"_s.arg(connections),
            microseconds(nginxLoad.cpuPerRequest) + u" / "_s + microseconds(serverLoad.cpuPerRequest));
        const double ratio = serverLoad.cpuPerRequest / nginxLoad.cpuPerRequest;
        printRow(u"7"_s, u"cached redirect, %1 conn.: CPU per request, ours / nginx"_s.arg(connections),
            formatRatio(ratio), u"<= 1.0 x"_s, verdict(ratio <= 1.0));
    }
    printRow(u"7"_s, u"cached redirect, 32 conn.: req/s nginx / ours (p99)"_s,
        u"%1 / %2 (%3 / %4)"_s.arg(nginxMany.perSecond, 0, 'f', 0)
            .arg(serverMany.perSecond, 0, 'f', 0)
            .arg(formatSeconds(nginxMany.p99), formatSeconds(serverMany.p99)));
    printRow(u"7"_s, u"cached redirect, server and wrk on one core: req/s nginx / ours"_s,
        u"%1 / %2"_s.arg(nginxShared.perSecond, 0, 'f', 0).arg(serverShared.perSecond, 0, 'f', 0));
    const double shared = serverShared.perSecond / nginxShared.perSecond;
    printRow(u"7"_s, u"cached redirect, one core: req/s, ours / nginx"_s, formatRatio(shared), u">= 1.0 x"_s,
        verdict(shared >= 1.0));
    server.reset();

    note(u"redirects: random codes out of 1M links against nginx"_s);
    const std::string million = linksDatabase(1'000'000);
    auto random = startServer(million, "random-1m");
    const std::vector<pid_t> randomPids { random->pid() };
    Load nginxRandom, serverRandom;
    std::pair<qint64, qint64> resident { -1, -1 };
    for (int rep = 0; rep < kReps; ++rep) {
        const std::vector<std::string> args { "1000000", std::to_string(rep + 1) };
        keepBest(nginxRandom, runWrk(nginx->port(), kRandomScript, args, 32, nginxPids));
        keepBest(serverRandom, runWrk(random->port(), kRandomScript, args, 32, randomPids, kLoadCore, [&] {
            const auto now = residentOf(random->pid());
            resident = { std::max(resident.first, now.first), std::max(resident.second, now.second) };
        }));
    }
    printRow(u"8"_s, u"random of 1M links, 32 conn.: server CPU per request, nginx / ours"_s,
        microseconds(nginxRandom.cpuPerRequest) + u" / "_s + microseconds(serverRandom.cpuPerRequest));
    const double cpu = serverRandom.cpuPerRequest / nginxRandom.cpuPerRequest;
    printRow(u"8"_s, u"random of 1M links: CPU per request, ours / nginx"_s, formatRatio(cpu), u"<= 2.0 x"_s,
        verdict(cpu <= 2.0));
    printRow(u"8"_s, u"random of 1M links: req/s nginx / ours; p99 nginx / ours"_s,
        u"%1 / %2; %3 / %4"_s.arg(nginxRandom.perSecond, 0, 'f', 0)
            .arg(serverRandom.perSecond, 0, 'f', 0)
            .arg(formatSeconds(nginxRandom.p99), formatSeconds(serverRandom.p99)));
    const double p99 = serverRandom.p99 / nginxRandom.p99;
    printRow(u"8"_s, u"random of 1M links: p99 latency, ours / nginx"_s, formatRatio(p99), u"<= 1.5 x"_s,
        verdict(p99 <= 1.5));
    printRow(u"15"_s, u"memory, 1M links, 32 conn. of random redirects: RssAnon"_s, formatMiB(resident.first),
        u"<= 24 MB"_s, verdict(resident.first > 0 && resident.first * 1024.0 <= 24e6));
    printRow(
        u"15"_s, u"memory, the same: RssFile (the mapped database, libraries)"_s, formatMiB(resident.second));
    printRow(u"15"_s, u"memory, nginx (master + worker): RssAnon / RssFile"_s, [&]() -> QString {
        qint64 anon = 0, file = 0;
        for (pid_t pid : nginxPids) {
            const auto [a, f] = residentOf(pid);
            anon += std::max<qint64>(a, 0);
            file += std::max<qint64>(f, 0);
        }
        return formatMiB(double(anon)) + u" / "_s + formatMiB(double(file));
    }());
}

// Item 9: the cost of a random redirect as the links grow, the same server
// settings, 32 connections, taking turns.
void growth()
{
    note(u"growth: random redirects out of 10k, 1M and 10M links"_s);
    const std::uint64_t sizes[] = { 10'000, 1'000'000, 10'000'000 };
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (const auto links : sizes)
        servers.push_back(startServer(linksDatabase(links), "growth-" + std::to_string(links)));
    Load best[3];
    for (int rep = 0; rep < kReps; ++rep) {
        for (int i = 0; i < 3; ++i) {
            const std::vector<std::string> args { std::to_string(sizes[i]), std::to_string(rep + 1) };
            keepBest(best[i], runWrk(servers[i]->port(), kRandomScript, args, 32, { servers[i]->pid() }));
        }
    }
    printRow(u"9"_s, u"random redirect, server CPU per request: 10k / 1M / 10M links"_s,
        u"%1 / %2 / %3"_s.arg(microseconds(best[0].cpuPerRequest), microseconds(best[1].cpuPerRequest),
            microseconds(best[2].cpuPerRequest)));
    printRow(u"9"_s, u"random redirect, req/s: 10k / 1M / 10M links"_s,
        u"%1 / %2 / %3"_s.arg(best[0].perSecond, 0, 'f', 0)
            .arg(best[1].perSecond, 0, 'f', 0)
            .arg(best[2].perSecond, 0, 'f', 0));
    printRow(u"9"_s, u"random redirect, CPU per request, 1M / 10k links"_s,
        formatRatio(best[1].cpuPerRequest / best[0].cpuPerRequest));
    const double ratio = best[2].cpuPerRequest / best[0].cpuPerRequest;
    printRow(u"9"_s, u"random redirect, CPU per request, 10M / 10k links"_s, formatRatio(ratio),
        u"<= 1.3 x"_s, verdict(ratio <= 1.3));
}

// A row as the server writes one: a code spread over all codes, 32 bytes of
// URL digest as different as SHA-256's, a long URL like the shortens', now.
struct RawRow
{
    std::string code;
    std::string hash;
    std::string url;
};

RawRow rawRow(std::uint64_t n)
{
    RawRow row { linkCode(50'000'000 + n), std::string(32, '\0'),
        "http://raw.example/r/" + std::to_string(n) + "/?q=" + std::to_string(n) };
    std::uint64_t x = n ^ 0x5DEECE66DULL;
    for (std::size_t i = 0; i < 32; i += 8) { // splitmix64
        x += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        std::memcpy(row.hash.data() + i, &z, 8);
    }
    return row;
}

// Raw database baselines: rows per second of one-row commits, or of
// transactions of `rows` rows, for kRawSeconds. The rows go into the schema
// the server makes (every table and index a link has), as the server's rows
// would: random codes and digests, not keys in order.
class RawSqlite
{
public:
    explicit RawSqlite(const std::string &name)
    {
        const auto path = (g_folder / name).string();
        test::addKey(VESSARO_SERVER_PATH, sqliteDatabase(path)); // the schema, and key 1
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
        // The server's settings.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA foreign_keys=ON");
        sqlite3_prepare_v2(m_db,
            "INSERT INTO links (code, key_id, url_hash, long_url, created) VALUES (?, 1, ?, ?, unixepoch())",
            -1, &m_insert, nullptr);
    }
    ~RawSqlite()
    {
        sqlite3_finalize(m_insert);
        sqlite3_close(m_db);
    }

    // Rows per second of transactions of `rows` rows, for kRawSeconds or,
    // when total is given, until total rows are in.
    double rowsPerSecond(int rows, int total = 0)
    {
        const auto start = Clock::now();
        int done = 0;
        while (total ? done < total : secondsSince(start) < kRawSeconds) {
            exec("BEGIN");
            for (int i = 0; i < rows; ++i) {
                const RawRow row = rawRow(m_next++);
                sqlite3_bind_text(m_insert, 1, row.code.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_blob(m_insert, 2, row.hash.data(), 32, SQLITE_TRANSIENT);
                sqlite3_bind_text(m_insert, 3, row.url.c_str(), -1, SQLITE_TRANSIENT);
                if (sqlite3_step(m_insert) != SQLITE_DONE)
                    throw std::runtime_error(sqlite3_errmsg(m_db));
                sqlite3_reset(m_insert);
            }
            exec("COMMIT");
            done += rows;
        }
        return done / secondsSince(start);
    }

private:
    void exec(const std::string &sql)
    {
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(m_db));
    }
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_insert = nullptr;
    int m_next = 0;
};

const char *postgresUri()
{
    const char *uri = std::getenv("VESSARO_TEST_POSTGRES");
    return uri && *uri ? uri : nullptr;
}

std::string postgresDatabase(const std::string &name)
{
    std::string uri = postgresUri();
    return uri.substr(0, uri.rfind('/') + 1) + name;
}

class RawPostgres
{
public:
    explicit RawPostgres(const std::string &uri)
        : m_conn(PQconnectdb(uri.c_str()))
    {
        if (PQstatus(m_conn) != CONNECTION_OK)
            throw std::runtime_error(PQerrorMessage(m_conn));
        test::addKey(VESSARO_SERVER_PATH, uri); // the schema, and key 1
        exec("SET synchronous_commit = on");
        PQclear(PQprepare(m_conn, "insert",
            "INSERT INTO links (code, key_id, url_hash, long_url, created) VALUES ($1, 1, $2, $3, "
            "extract(epoch from now())::bigint)",
            3, nullptr));
    }
    ~RawPostgres() { PQfinish(m_conn); }

    double rowsPerSecond(int rows)
    {
        const auto start = Clock::now();
        int done = 0;
        while (secondsSince(start) < kRawSeconds) {
            if (rows > 1)
                exec("BEGIN");
            for (int i = 0; i < rows; ++i) {
                const RawRow row = rawRow(m_next++);
                const char *values[] = { row.code.c_str(), row.hash.data(), row.url.c_str() };
                const int lengths[] = { 0, 32, 0 };
                const int formats[] = { 0, 1, 0 };
                PGresult *result = PQexecPrepared(m_conn, "insert", 3, values, lengths, formats, 0);
                const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
                PQclear(result);
                if (!ok)
                    throw std::runtime_error(PQerrorMessage(m_conn));
            }
            if (rows > 1)
                exec("COMMIT");
            done += rows;
        }
        return done / secondsSince(start);
    }

private:
    void exec(const std::string &sql)
    {
        PGresult *result = PQexec(m_conn, sql.c_str());
        const bool ok
            = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
        PQclear(result);
        if (!ok)
            throw std::runtime_error(PQerrorMessage(m_conn));
    }
    PGconn *m_conn;
    int m_next = 0;
};

void adminExec(const std::string &sql)
{
    PGconn *conn = PQconnectdb(postgresUri());
    PGresult *result = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    const std::string error = PQerrorMessage(conn);
    PQfinish(conn);
    if (!ok)
        throw std::runtime_error(error);
}

// vessaro_links_created_total and vessaro_commit_batches_total of a server,
// from its admin listener.
std::pair<double, double> linksAndBatches(int adminPort)
{
    HttpClient client(static_cast<unsigned short>(adminPort));
    const auto reply = client.get("/metrics");
    std::smatch links, batches;
    if (!std::regex_search(reply.body, links, std::regex("vessaro_links_created_total ([0-9.e+]+)"))
        || !std::regex_search(reply.body, batches, std::regex("vessaro_commit_batches_total ([0-9.e+]+)")))
        throw std::runtime_error("no commit figures in /metrics");
    return { std::stod(links[1]), std::stod(batches[1]) };
}

// Shortens/s of the server with one and with 32 clients beside the raw
// database's rows/s of one-row commits and of 32-row transactions, with the
// rows the server put in each commit under 32 clients.
template <typename Raw>
void compareShortens(
    const QString &engine, Raw &raw, int port, int adminPort, pid_t pid, const std::string &key)
{
    double rawOne = 0, rawBatch = 0, one = 0, many = 0, links = 0, batches = 0;
    for (int rep = 0; rep < kReps; ++rep) {
        rawOne = std::max(rawOne, onCore(kServerCore, [&] { return raw.rowsPerSecond(1); }));
        one = std::max(
            one, runWrk(port, kShortenScript, { key, "r" + std::to_string(++g_runs) }, 1, { pid }).perSecond);
        rawBatch = std::max(rawBatch, onCore(kServerCore, [&] { return raw.rowsPerSecond(32); }));
        const auto before = linksAndBatches(adminPort);
        many = std::max(many,
            runWrk(port, kShortenScript, { key, "r" + std::to_string(++g_runs) }, 32, { pid }).perSecond);
        const auto after = linksAndBatches(adminPort);
        links += after.first - before.first;
        batches += after.second - before.second;
    }
    printRow(u"10"_s, u"%1, one client: raw one-row commits / shortens, per s"_s.arg(engine),
        perSecond(rawOne) + u" / "_s + perSecond(one));
    printRow(u"10"_s, u"%1, one client: shortens / raw one-row commits"_s.arg(engine),
        formatRatio(one / rawOne), u">= 0.8 x"_s, verdict(one / rawOne >= 0.8));
    printRow(u"10"_s, u"%1, 32 clients: raw 32-row transactions / shortens, per s"_s.arg(engine),
        perSecond(rawBatch) + u" / "_s + perSecond(many));
    printRow(u"10"_s, u"%1, 32 clients: rows per commit of the server"_s.arg(engine),
        QString::number(batches > 0 ? links / batches : 0, 'f', 1));
    printRow(u"10"_s, u"%1, 32 clients: shortens / raw 32-row transactions"_s.arg(engine),
        formatRatio(many / rawBatch), u">= 0.8 x"_s, verdict(many / rawBatch >= 0.8));
}

// Item 10: shortens on SQLite and on PostgreSQL.
void shortens()
{
    note(u"shortens: vessaro-server on SQLite against raw SQLite commits"_s);
    {
        const std::string database = sqliteDatabase(g_folder / "shortens.db");
        const std::string key = keyOf(database);
        auto server = startServer(database, "shortens");
        RawSqlite raw("raw.db");
        compareShortens(u"SQLite"_s, raw, server->port(), server->adminPort(), server->pid(), key);
    }

    if (!postgresUri()) {
        note(u"VESSARO_TEST_POSTGRES is not set: the PostgreSQL rows are left out"_s);
        printRow(u"10"_s, u"shortens on PostgreSQL"_s, u"not run (no cluster)"_s);
        return;
    }
    note(u"shortens: vessaro-server on PostgreSQL against raw libpq commits"_s);
    const std::string suffix = std::to_string(getpid());
    adminExec("CREATE DATABASE bench_raw_" + suffix);
    adminExec("CREATE DATABASE bench_server_" + suffix);
    try {
        const std::string database = postgresDatabase("bench_server_" + suffix);
        const std::string key = keyOf(database);
        auto server = startServer(database, "postgres");
        RawPostgres raw(postgresDatabase("bench_raw_" + suffix));
        compareShortens(u"PostgreSQL"_s, raw, server->port(), server->adminPort(), server->pid(), key);
    } catch (...) {
        adminExec("DROP DATABASE IF EXISTS bench_raw_" + suffix + " WITH (FORCE)");
        adminExec("DROP DATABASE IF EXISTS bench_server_" + suffix + " WITH (FORCE)");
        throw;
    }
    adminExec("DROP DATABASE IF EXISTS bench_raw_" + suffix + " WITH (FORCE)");
    adminExec("DROP DATABASE IF EXISTS bench_server_" + suffix + " WITH (FORCE)");
}

// Item 11: kCliLines new URLs through vessaro-cli --parallel 16 and the
// server on SQLite, beside raw 32-row commits of as many rows.
void cli()
{
    note(u"cli: vessaro-cli --parallel 16 through vessaro-server against raw 32-row commits"_s);
    const std::string database = sqliteDatabase(g_folder / "cli.db");
    const std::string key = keyOf(database);
    auto server = startServer(database, "cli");
    const auto input = g_folder / "cli-input.txt";
    {
        std::ofstream file(input);
        for (int i = 0; i < kCliLines; ++i)
            file << "http://cli.example/item/" << i << "?ref=bench&n=" << i << '\n';
    }
    const auto output = g_folder / "cli-output.txt";
    const auto before = linksAndBatches(server->adminPort());
    const auto start = Clock::now();
    auto process = onCore(kLoadCore, [&] {
        Process::Options options;
        options.stdinPath = input.string();
        options.stdoutPath = output.string();
        options.stderrPath = (g_folder / "cli.err").string();
        return std::make_unique<Process>(
            std::vector<std::string> { VESSARO_CLI_PATH, "--api-host",
                "127.0.0.1:" + std::to_string(server->port()), "--app-key", key, "--parallel", "16" },
            options);
    });
    if (process->waitForExit(600s).value_or(-1) != 0)
        throw std::runtime_error("vessaro-cli failed; see " + (g_folder / "cli.err").string());
    const double throughServer = secondsSince(start) / kCliLines;
    const auto after = linksAndBatches(server->adminPort());
    std::ifstream result(output);
    int lines = 0;
    for (std::string line; std::getline(result, line);)
        lines += !line.empty();
    if (lines != kCliLines)
        throw std::runtime_error("vessaro-cli gave " + std::to_string(lines) + " short URLs");
    server.reset();

    RawSqlite raw("raw-cli.db");
    const double rawPerLine = 1 / onCore(kServerCore, [&] { return raw.rowsPerSecond(32, kCliLines); });
    printRow(u"11"_s, u"100,000 new URLs, per line: raw 32-row commits / vessaro-cli"_s,
        formatSeconds(rawPerLine) + u" / "_s + formatSeconds(throughServer));
    printRow(u"11"_s, u"100,000 new URLs: rows per commit of the server"_s,
        QString::number((after.first - before.first) / std::max(1.0, after.second - before.second), 'f', 1));
    const double ratio = throughServer / rawPerLine;
    printRow(u"11"_s, u"100,000 new URLs, per line: vessaro-cli --parallel 16 / raw"_s, formatRatio(ratio),
        u"<= 2.0 x"_s, verdict(ratio <= 2.0));
}

double threadCpuSeconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The URL parser alone per URL of the corpus, against the server's CPU per
// cached redirect and per shorten of the same URLs (the whole request path).
void urlParser()
{
    note(u"url: the URL parser alone against the server's CPU per redirect and per shorten"_s);
    constexpr std::size_t kCorpus = 20'000;
    const auto corpus = testing::makeUrlCorpus(20261216, kCorpus);

    double parsePerUrl = 1e9;
    std::size_t accepted = 0;
    for (int rep = 0; rep < kReps; ++rep) {
        const double start = threadCpuSeconds();
        std::size_t rounds = 0;
        accepted = 0;
        do {
            for (const auto &url : corpus)
                accepted += std::holds_alternative<url::ParsedUrl>(url::parseHttpUrl(url.text));
            ++rounds;
        } while (threadCpuSeconds() - start < 1.0);
        accepted /= rounds;
        parsePerUrl = std::min(parsePerUrl, (threadCpuSeconds() - start) / double(rounds * kCorpus));
    }

    const std::string database = sqliteDatabase(g_folder / "url.db");
    const std::string key = test::addKey(VESSARO_SERVER_PATH, database);
    auto server = startServer(database, "url");

    // Shortens of the corpus, by 16 clients; the codes serve the redirects.
    const double shortenStart = cpuSecondsOf({ server->pid() });
    std::vector<std::string> codes(kCorpus);
    std::vector<std::thread> clients;
    std::atomic<std::size_t> shortened { 0 };
    for (std::size_t t = 0; t < 16; ++t) {
        clients.emplace_back([&, t] {
            HttpClient client(static_cast<unsigned short>(server->port()));
            for (std::size_t i = t; i < kCorpus; i += 16) {
                const auto reply = client.tryGet("/short_url/shorten.json?source=" + key
                    + "&url_long=" + test::percentEncode(corpus[i].text));
                const auto slash = reply.body.find("8080/");
                if (reply.status == 200 && slash != std::string::npos)
                    codes[i] = reply.body.substr(slash + 5, 7);
                ++shortened;
            }
        });
    }
    for (auto &client : clients)
        client.join();
    const double shortenPerRequest = (cpuSecondsOf({ server->pid() }) - shortenStart) / double(shortened);

    const auto codesPath = g_folder / "url-codes.txt";
    {
        std::ofstream file(codesPath);
        std::size_t written = 0;
        for (const auto &code : codes) {
            if (code.size() == 7 && written++ < 512)
                file << code << '\n';
        }
    }
    double redirectPerRequest = 1e9;
    for (int rep = 0; rep < kReps; ++rep) {
        const Load load = runWrk(server->port(), kListScript, { codesPath.string() }, 32, { server->pid() });
        redirectPerRequest = std::min(redirectPerRequest, load.cpuPerRequest);
    }

    printRow(u"14"_s, u"URL parser alone, CPU per URL (20,000 of the corpus, %1 accepted)"_s.arg(accepted),
        formatSeconds(parsePerUrl));
    printRow(u"14"_s, u"server CPU per shorten of a corpus URL (whole request path, SQLite)"_s,
        formatSeconds(shortenPerRequest));
    printRow(u"14"_s, u"server CPU per redirect, code in cache (wrk, 32 connections)"_s,
        formatSeconds(redirectPerRequest));
    printRow(u"14"_s, u"URL parser per URL / server CPU per shorten"_s,
        formatRatio(parsePerUrl / shortenPerRequest));
    const double ratio = parsePerUrl / redirectPerRequest;
    printRow(u"14"_s, u"URL parser per URL / server CPU per cached redirect"_s, formatRatio(ratio),
        u"<= 0.1 x"_s, verdict(ratio <= 0.1));
}

// A signed-in operator's browser on the admin listener: keeps the cookies it
// is given and reads pages over one kept-alive connection.
class AdminBrowser
{
public:
    AdminBrowser(int port, const std::string &key)
        : m_client(static_cast<unsigned short>(port))
    {
        const std::string form = get("/login").body;
        std::smatch token;
        if (!std::regex_search(form, token, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\"")))
            throw std::runtime_error("the sign-in form has no token");
        const std::string body = "csrf=" + token.str(1) + "&key=" + key;
        send("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieHeader()
            + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\n\r\n" + body);
        if (!m_cookies.count("vessaro_session"))
            throw std::runtime_error("signing in to the admin page failed");
    }

    test::HttpResult get(const std::string &target)
    {
        return send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieHeader() + "\r\n");
    }

private:
    std::string cookieHeader() const
    {
        std::string header;
        for (const auto &[name, value] : m_cookies)
            header += (header.empty() ? "Cookie: " : "; ") + name + "=" + value;
        return header.empty() ? header : header + "\r\n";
    }
    test::HttpResult send(const std::string &bytes)
    {
        auto reply = m_client.raw(bytes);
        if (!reply)
            throw std::runtime_error("the admin listener closed without a reply");
        if (const std::string cookie = reply->header("set-cookie"); !cookie.empty()) {
            const auto eq = cookie.find('=');
            m_cookies[cookie.substr(0, eq)] = cookie.substr(eq + 1, cookie.find(';') - eq - 1);
        }
        return *reply;
    }
    HttpClient m_client;
    std::map<std::string, std::string> m_cookies;
};

// The rows of a links page, checked: a page that fails or comes back short
// would time an error page instead.
std::string linksPage(AdminBrowser &browser, const std::string &target)
{
    const auto reply = browser.get(target);
    std::size_t rows = 0;
    for (auto at = reply.body.find("<tr><td><a href=\"/links/"); at != std::string::npos;
         at = reply.body.find("<tr><td><a href=\"/links/", at + 1))
        ++rows;
    if (reply.status != 200 || rows != 50)
        throw std::runtime_error("GET " + target + ": status " + std::to_string(reply.status) + ", "
            + std::to_string(rows) + " rows");
    return reply.body;
}

// The page's "next" link, as a browser would follow it.
std::string nextOf(const std::string &page)
{
    std::smatch link;
    if (!std::regex_search(page, link, std::regex("id=\"next\" href=\"([^\"]+)\"")))
        throw std::runtime_error("a links page without a next link");
    return std::regex_replace(link.str(1), std::regex("&amp;"), "&");
}

// Item 16: the admin page's list of links, 50 rows, at 10k and at 10M links:
// the newest first, a later page and one half way down by their keysets, a
// search by the long URL's host. Each figure is pages read one after another for a while by one
// signed-in client on the load core, alternating the two servers; per page,
// the client's wall time and the server's CPU; best of kReps turns.
void adminPages()
{
    constexpr double kPageSeconds = 1.5;
    constexpr int kLaterPage = 6; // the first page's "next" followed five times
    note(u"admin: the links pages at 10k and 10M links"_s);
    const std::uint64_t sizes[] = { 10'000, 10'000'000 };
    std::vector<std::unique_ptr<ServerProcess>> servers;
    std::vector<std::unique_ptr<AdminBrowser>> browsers;
    std::vector<std::vector<std::string>> targets;
    for (const auto links : sizes) {
        const std::string database = linksDatabase(links);
        // A cache built before the admin page's migrations gets them here,
        // once, and outside the timing.
        const auto start = Clock::now();
        const auto migrated = test::runProcess(
            { VESSARO_SERVER_PATH, "migrate", "--database", database }, {}, {}, std::chrono::minutes(60));
        if (migrated.exit_code != 0)
            throw std::runtime_error("vessaro-server migrate failed: " + migrated.err);
        note(u"admin: migrating the %1 links took %2"_s.arg(links).arg(formatSeconds(secondsSince(start))));
        const auto added = test::runProcess(
            { VESSARO_SERVER_PATH, "keys", "add", "--admin", "--label", "bench", "--database", database });
        std::smatch key;
        static const std::regex tenDigits("\\b[0-9]{10}\\b");
        if (added.exit_code != 0 || !std::regex_search(added.out, key, tenDigits))
            throw std::runtime_error("vessaro-server keys add --admin failed: " + added.err);
        servers.push_back(startServer(database, "admin-" + std::to_string(links)));
        browsers.push_back(std::make_unique<AdminBrowser>(servers.back()->adminPort(), key.str()));
        std::string later = "/links";
        for (int page = 1; page < kLaterPage; ++page)
            later = nextOf(linksPage(*browsers.back(), later));
        const std::string deep = "/links?before=" + std::to_string(kLinksCreated) + "." + middleCode(links);
        targets.push_back({ "/links", later, deep, "/links?host=www.example.com" });
    }
    const QString kinds[] = { u"newest first"_s, u"page %1 (keyset)"_s.arg(kLaterPage),
        u"half way (keyset)"_s, u"host search"_s };
    constexpr int kKinds = int(std::size(kinds));
    Timing best[2][kKinds];
    for (int rep = 0; rep < kReps; ++rep) {
        for (int kind = 0; kind < kKinds; ++kind) {
            for (int s = 0; s < 2; ++s) {
                pinThisThread(kLoadCore);
                const double cpuBefore = cpuSecondsOf({ servers[std::size_t(s)]->pid() });
                const auto start = Clock::now();
                int pages = 0;
                while (secondsSince(start) < kPageSeconds) {
                    linksPage(*browsers[std::size_t(s)], targets[std::size_t(s)][std::size_t(kind)]);
                    ++pages;
                }
                const Timing t { secondsSince(start) / pages,
                    (cpuSecondsOf({ servers[std::size_t(s)]->pid() }) - cpuBefore) / pages };
                pinThisThread(-1);
                Timing &b = best[s][kind];
                b.wall = b.wall == 0 ? t.wall : std::min(b.wall, t.wall);
                b.cpu = b.cpu == 0 ? t.cpu : std::min(b.cpu, t.cpu);
            }
        }
    }
    for (int kind = 0; kind < kKinds; ++kind) {
        const Timing &small = best[0][kind];
        const Timing &large = best[1][kind];
        printRow(u"16"_s, u"admin /links, %1: per page, 10k / 10M links"_s.arg(kinds[kind]),
            formatSeconds(small.wall) + u" / "_s + formatSeconds(large.wall));
        printRow(u"16"_s, u"admin /links, %1: server CPU per page, 10k / 10M"_s.arg(kinds[kind]),
            formatSeconds(small.cpu) + u" / "_s + formatSeconds(large.cpu));
        const double ratio = large.wall / small.wall;
        printRow(u"16"_s, u"admin /links, %1: per page, 10M / 10k links"_s.arg(kinds[kind]),
            formatRatio(ratio), u"<= 2.0 x"_s, verdict(ratio <= 2.0));
    }
}

} // namespace
} // namespace vessaro::bench

int main(int argc, char **argv)
{
    using namespace vessaro::bench;
    std::set<std::string> parts;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--folder" && i + 1 < argc)
            g_folder = argv[++i];
        else if (argument == "--cache" && i + 1 < argc)
            g_cache = argv[++i];
        else
            parts.insert(argument);
    }
    if (g_folder.empty()) {
        std::fprintf(stderr,
            "usage: %s --folder DIR [--cache DIR] [redirects] [growth] [shortens] [cli] [url] [admin]\n",
            argv[0]);
        return 2;
    }
    if (g_cache.empty())
        g_cache = g_folder.parent_path() / "service-bench-cache";
    std::filesystem::remove_all(g_folder);
    std::filesystem::create_directories(g_folder);
    g_twoCores = std::thread::hardware_concurrency() >= 2;
    note(g_twoCores ? u"pinning: servers on core 0, wrk and vessaro-cli on core 1"_s
                    : u"one core: servers and load share it"_s);
    const auto wanted = [&](const char *part) { return parts.empty() || parts.count(part); };
    int failed = 0;
    for (auto [name, run] : { std::pair { "redirects", &redirects }, std::pair { "growth", &growth },
             std::pair { "shortens", &shortens }, std::pair { "cli", &cli }, std::pair { "url", &urlParser },
             std::pair { "admin", &adminPages } }) {
        if (!wanted(name))
            continue;
        try {
            run();
        } catch (const std::exception &error) {
            note(u"%1 failed: %2"_s.arg(QString::fromUtf8(name), QString::fromUtf8(error.what())));
            ++failed;
        }
    }
    return failed ? 1 : 0;
}
