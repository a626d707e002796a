// The service's benchmarks, items 7 to 11 and 14 of the table: vessaro-server
// under wrk against nginx `return 302`, shortening against raw SQLite and raw
// libpq commits, memory under load, vessaro-cli through the server against
// the tests' stand-in server, and the URL parser's share of the server's CPU.
// Every load goes to 127.0.0.1, for a fixed time.
//
//   vessaro_bench_service --folder DIR [redirects] [shortens] [memory] [cli] [url]
//
// DIR holds the databases (put it on the disk being measured). The PostgreSQL
// rows need VESSARO_TEST_POSTGRES (bench/run starts a throwaway cluster).

#include "bench_support.h"
#include "service_processes.h"
#include "store/migrations.h"
#include "test_http_server.h"
#include "url/whatwg_url.h"
#include "url_corpus.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <time.h>
#include <unistd.h>

#include <QString>

#include <algorithm>
#include <atomic>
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
constexpr int kCliLines = 10'000;

std::filesystem::path g_folder;
int g_runs = 0; // makes every shortened URL of the whole run new

// wrk scripts: a list of codes in turn, or a new long URL on every request.
constexpr const char *kRedirectScript = R"lua(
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

struct Load
{
    double perSecond = 0;
    double p99 = 0; // seconds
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

// One wrk run: one thread, `connections` connections, kLoadSeconds.
Load runWrk(int port, const char *script, const std::vector<std::string> &scriptArgs, int connections)
{
    const auto scriptPath = g_folder / "load.lua";
    std::ofstream(scriptPath) << script;
    const auto outPath = g_folder / "wrk.out";
    std::vector<std::string> arguments { "/usr/bin/wrk", "-t1", "-c" + std::to_string(connections),
        "-d" + std::to_string(kLoadSeconds) + "s", "--timeout", "10s", "--latency", "-s", scriptPath.string(),
        "http://127.0.0.1:" + std::to_string(port), "--" };
    arguments.insert(arguments.end(), scriptArgs.begin(), scriptArgs.end());
    Process::Options options;
    options.stdoutPath = outPath.string();
    options.stderrPath = (g_folder / "wrk.err").string();
    Process wrk(arguments, options);
    if (wrk.waitForExit(std::chrono::seconds(kLoadSeconds + 30)).value_or(-1) != 0)
        throw std::runtime_error("wrk failed; see " + (g_folder / "wrk.err").string());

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
    if (std::regex_search(output, match, std::regex("Non-2xx or 3xx responses: ([0-9]+)"))
        || std::regex_search(output, match, std::regex("Socket errors: .*")))
        throw std::runtime_error("wrk saw failed requests: " + match.str());
    if (load.perSecond <= 0)
        throw std::runtime_error("no wrk figures in " + outPath.string());
    return load;
}

QString perSecond(double value)
{
    return u"%1 /s"_s.arg(value, 0, 'f', 0);
}

qint64 peakResidentKiBOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6));
    return -1;
}

std::string sqliteDatabase(const std::string &name)
{
    return "sqlite:" + (g_folder / name).string();
}

std::vector<std::string> serverSettings(bool cache)
{
    std::vector<std::string> settings { "--threads", "1" };
    if (!cache)
        settings.insert(settings.end(), { "--cache-entries", "0" });
    return settings;
}

std::unique_ptr<ServerProcess> startServer(const std::string &database, bool cache, const std::string &name)
{
    std::vector<std::string> settings { "--database", database, "--public-url", "http://127.0.0.1:8080" };
    const auto more = serverSettings(cache);
    settings.insert(settings.end(), more.begin(), more.end());
    return std::make_unique<ServerProcess>(VESSARO_SERVER_PATH, settings, g_folder / (name + ".log"));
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

// The server the memory item reads; kept between items.
std::unique_ptr<ServerProcess> g_uncached;
std::string g_uncachedKey;

void redirects()
{
    note(u"redirects: nginx return 302 against vessaro-server, cache on and off"_s);
    const std::string database = sqliteDatabase("redirects.db");
    const std::string key = test::addKey(VESSARO_SERVER_PATH, database);
    auto cached = startServer(database, true, "cached");
    g_uncached = startServer(database, false, "uncached");
    g_uncachedKey = key;
    const auto codes = makeCodes(cached->port(), key, 512);
    const auto codesPath = g_folder / "codes.txt";
    {
        std::ofstream file(codesPath);
        for (const auto &code : codes)
            file << code << '\n';
    }
    Nginx nginx(g_folder / "nginx", {});

    Load best[3];
    const int ports[3] = { nginx.port(), cached->port(), g_uncached->port() };
    for (int rep = 0; rep < kReps; ++rep) {
        for (int side = 0; side < 3; ++side) {
            const Load load = runWrk(ports[side], kRedirectScript, { codesPath.string() }, 32);
            best[side].perSecond = std::max(best[side].perSecond, load.perSecond);
            best[side].p99 = best[side].p99 == 0 ? load.p99 : std::min(best[side].p99, load.p99);
        }
    }
    printRow(u"7"_s, u"redirects/s, nginx return 302, 1 worker, wrk 32 connections"_s,
        perSecond(best[0].perSecond));
    printRow(u"7"_s, u"redirects/s, vessaro-server 1 thread, code in cache"_s, perSecond(best[1].perSecond));
    printRow(u"7"_s, u"redirects/s, vessaro-server 1 thread, code read from SQLite"_s,
        perSecond(best[2].perSecond));
    const double cachedRatio = best[1].perSecond / best[0].perSecond;
    const double uncachedRatio = best[2].perSecond / best[0].perSecond;
    printRow(u"7"_s, u"redirects/s, code in cache / nginx"_s, formatRatio(cachedRatio), u">= 0.8 x"_s,
        verdict(cachedRatio >= 0.8));
    printRow(u"7"_s, u"redirects/s, code read from SQLite each time / nginx"_s, formatRatio(uncachedRatio),
        u">= 0.6 x"_s, verdict(uncachedRatio >= 0.6));
    printRow(u"7"_s, u"p99 latency under the redirect load: nginx / cache / SQLite"_s,
        u"%1 / %2 / %3"_s.arg(
            formatSeconds(best[0].p99), formatSeconds(best[1].p99), formatSeconds(best[2].p99)));
    const double p99Ratio = best[1].p99 / best[0].p99;
    printRow(u"7"_s, u"p99 latency under the redirect load, code in cache / nginx"_s, formatRatio(p99Ratio),
        u"<= 2 x"_s, verdict(p99Ratio <= 2));
}

// Raw database baselines: rows per second of one-row commits, or of
// transactions of `rows` rows, for kRawSeconds.
class RawSqlite
{
public:
    RawSqlite()
    {
        const auto path = (g_folder / "raw.db").string();
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
        // The server's settings.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA foreign_keys=ON");
        exec(std::string(server::migrations().front().sqlite));
        exec("INSERT INTO api_keys (digest, last_two, created) VALUES ('d', '00', 0)");
        sqlite3_prepare_v2(m_db,
            "INSERT INTO links (code, key_id, url_hash, long_url, created) VALUES (?, 1, ?, ?, 0)", -1,
            &m_insert, nullptr);
    }
    ~RawSqlite()
    {
        sqlite3_finalize(m_insert);
        sqlite3_close(m_db);
    }

    double rowsPerSecond(int rows)
    {
        const auto start = Clock::now();
        int done = 0;
        while (secondsSince(start) < kRawSeconds) {
            exec("BEGIN");
            for (int i = 0; i < rows; ++i) {
                const std::string code = std::to_string(10'000'000 + m_next);
                const std::string url = "http://raw.example/" + std::to_string(m_next++);
                const std::string hash = (url + std::string(32, 'h')).substr(0, 32);
                sqlite3_bind_text(m_insert, 1, code.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_blob(m_insert, 2, hash.data(), 32, SQLITE_TRANSIENT);
                sqlite3_bind_text(m_insert, 3, url.c_str(), -1, SQLITE_TRANSIENT);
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
        exec("SET synchronous_commit = on");
        exec(std::string(server::migrations().front().postgres));
        exec("INSERT INTO api_keys (digest, last_two, created) VALUES ('d', '00', 0)");
        PQclear(PQprepare(m_conn, "insert",
            "INSERT INTO links (code, key_id, url_hash, long_url, created) VALUES ($1, 1, $2, $3, 0)", 3,
            nullptr));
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
                const std::string code = std::to_string(10'000'000 + m_next);
                const std::string url = "http://raw.example/" + std::to_string(m_next++);
                const std::string hash = (url + std::string(32, 'h')).substr(0, 32);
                const char *values[] = { code.c_str(), hash.data(), url.c_str() };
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

// Shortens/s of the server with one and with 32 clients beside the raw
// database's rows/s of one-row commits and of 32-row transactions.
template <typename Raw>
void compareShortens(const QString &item, const QString &engine, Raw &raw, int port, const std::string &key)
{
    double rawOne = 0, rawBatch = 0, one = 0, many = 0;
    for (int rep = 0; rep < kReps; ++rep) {
        rawOne = std::max(rawOne, raw.rowsPerSecond(1));
        one = std::max(
            one, runWrk(port, kShortenScript, { key, "r" + std::to_string(++g_runs) }, 1).perSecond);
        rawBatch = std::max(rawBatch, raw.rowsPerSecond(32));
        many = std::max(
            many, runWrk(port, kShortenScript, { key, "r" + std::to_string(++g_runs) }, 32).perSecond);
    }
    printRow(item, u"%1 raw: one-row durable commits, rows/s"_s.arg(engine), perSecond(rawOne));
    printRow(item, u"shortens/s, %1, one client"_s.arg(engine), perSecond(one));
    printRow(item, u"shortens/s, %1, one client / raw one-row commits"_s.arg(engine),
        formatRatio(one / rawOne), u">= 0.8 x"_s, verdict(one / rawOne >= 0.8));
    printRow(item, u"%1 raw: 32-row durable transactions, rows/s"_s.arg(engine), perSecond(rawBatch));
    printRow(item, u"shortens/s, %1, 32 clients"_s.arg(engine), perSecond(many));
    printRow(item, u"shortens/s, %1, 32 clients / raw 32-row transactions"_s.arg(engine),
        formatRatio(many / rawBatch), u">= 0.5 x"_s, verdict(many / rawBatch >= 0.5));
}

void shortens()
{
    note(u"shortens: vessaro-server on SQLite against raw SQLite commits"_s);
    if (!g_uncached) {
        const std::string database = sqliteDatabase("redirects.db");
        g_uncachedKey = test::addKey(VESSARO_SERVER_PATH, database);
        g_uncached = startServer(database, false, "uncached");
    }
    {
        RawSqlite raw;
        compareShortens(u"8"_s, u"SQLite"_s, raw, g_uncached->port(), g_uncachedKey);
    }

    if (!postgresUri()) {
        note(u"VESSARO_TEST_POSTGRES is not set: the PostgreSQL rows are left out"_s);
        printRow(u"9"_s, u"shortens/s on PostgreSQL"_s, u"not run (no cluster)"_s);
        return;
    }
    note(u"shortens: vessaro-server on PostgreSQL against raw libpq commits"_s);
    const std::string suffix = std::to_string(getpid());
    adminExec("CREATE DATABASE bench_raw_" + suffix);
    adminExec("CREATE DATABASE bench_server_" + suffix);
    try {
        const std::string database = postgresDatabase("bench_server_" + suffix);
        const std::string key = test::addKey(VESSARO_SERVER_PATH, database);
        auto server = startServer(database, true, "postgres");
        RawPostgres raw(postgresDatabase("bench_raw_" + suffix));
        compareShortens(u"9"_s, u"PostgreSQL"_s, raw, server->port(), key);
    } catch (...) {
        adminExec("DROP DATABASE IF EXISTS bench_raw_" + suffix + " WITH (FORCE)");
        adminExec("DROP DATABASE IF EXISTS bench_server_" + suffix + " WITH (FORCE)");
        throw;
    }
    adminExec("DROP DATABASE IF EXISTS bench_raw_" + suffix + " WITH (FORCE)");
    adminExec("DROP DATABASE IF EXISTS bench_server_" + suffix + " WITH (FORCE)");
}

void memory()
{
    if (!g_uncached) {
        printRow(
            u"10"_s, u"resident memory under load, cache off"_s, u"not run (needs redirects or shortens)"_s);
        return;
    }
    const qint64 peak = peakResidentKiBOf(g_uncached->pid());
    printRow(u"10"_s, u"resident memory under load, cache off: peak (VmHWM)"_s, formatMiB(peak),
        u"<= 20 MB"_s, verdict(peak > 0 && peak * 1024.0 <= 20e6));
}

// Wall time per line of vessaro-cli converting kCliLines new URLs.
double cliPerLine(const std::string &apiHost, const std::string &key)
{
    const auto input = g_folder / "cli-input.txt";
    {
        std::ofstream file(input);
        const int run = ++g_runs;
        for (int i = 0; i < kCliLines; ++i)
            file << "http://cli.example/r" << run << "/item/" << i << "?ref=bench&n=" << i << '\n';
    }
    const auto output = g_folder / "cli-output.txt";
    const auto start = Clock::now();
    Process::Options options;
    options.stdinPath = input.string();
    options.stdoutPath = output.string();
    options.stderrPath = (g_folder / "cli.err").string();
    Process cli({ VESSARO_CLI_PATH, "--api-host", apiHost, "--app-key", key }, options);
    if (cli.waitForExit(600s).value_or(-1) != 0)
        throw std::runtime_error("vessaro-cli failed; see " + (g_folder / "cli.err").string());
    const double seconds = secondsSince(start);
    std::ifstream result(output);
    int lines = 0;
    for (std::string line; std::getline(result, line);)
        lines += !line.empty();
    if (lines != kCliLines)
        throw std::runtime_error("vessaro-cli gave " + std::to_string(lines) + " short URLs");
    return seconds / kCliLines;
}

void cli()
{
    note(u"cli: vessaro-cli through vessaro-server against the stand-in server"_s);
    const std::string database = sqliteDatabase("cli.db");
    const std::string key = test::addKey(VESSARO_SERVER_PATH, database);
    auto server = startServer(database, true, "cli");
    test::TestHttpServer standIn(test::TestHttpServer::shorteningService());
    double throughServer = 1e9, throughStandIn = 1e9;
    for (int rep = 0; rep < 2; ++rep) {
        throughStandIn = std::min(throughStandIn, cliPerLine(standIn.hostAndPort().toStdString(), key));
        throughServer
            = std::min(throughServer, cliPerLine("127.0.0.1:" + std::to_string(server->port()), key));
    }
    printRow(
        u"11"_s, u"vessaro-cli, 10,000 new URLs, per line: stand-in server"_s, formatSeconds(throughStandIn));
    printRow(u"11"_s, u"vessaro-cli, 10,000 new URLs, per line: vessaro-server (SQLite)"_s,
        formatSeconds(throughServer));
    const double ratio = throughServer / throughStandIn;
    printRow(u"11"_s, u"vessaro-cli per line, vessaro-server / stand-in server"_s, formatRatio(ratio),
        u"<= 2 x"_s, verdict(ratio <= 2));
}

// CPU seconds a process has used, user and system, from /proc/PID/stat.
double cpuSecondsOf(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The fields after the command name, which may hold spaces: state is 3,
    // utime 14 and stime 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n >= 14)
            ticks += std::stod(field);
    }
    return ticks / double(::sysconf(_SC_CLK_TCK));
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

    const std::string database = sqliteDatabase("url.db");
    const std::string key = test::addKey(VESSARO_SERVER_PATH, database);
    auto server = startServer(database, true, "url");

    // Shortens of the corpus, by 16 clients; the codes serve the redirects.
    const double shortenStart = cpuSecondsOf(server->pid());
    std::vector<std::string> codes(kCorpus);
    std::vector<std::thread> clients;
    std::atomic<std::size_t> shortened { 0 };
    for (std::size_t t = 0; t < 16; ++t) {
        clients.emplace_back([&, t] {
            HttpClient client(static_cast<unsigned short>(server->port()));
            for (std::size_t i = t; i < kCorpus; i += 16) {
                const auto reply = client.get("/short_url/shorten.json?source=" + key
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
    const double shortenPerRequest = (cpuSecondsOf(server->pid()) - shortenStart) / double(shortened);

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
        const double start = cpuSecondsOf(server->pid());
        const Load load = runWrk(server->port(), kRedirectScript, { codesPath.string() }, 32);
        const double requests = load.perSecond * kLoadSeconds;
        redirectPerRequest = std::min(redirectPerRequest, (cpuSecondsOf(server->pid()) - start) / requests);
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
        else
            parts.insert(argument);
    }
    if (g_folder.empty()) {
        std::fprintf(stderr, "usage: %s --folder DIR [redirects] [shortens] [memory] [cli] [url]\n", argv[0]);
        return 2;
    }
    std::filesystem::remove_all(g_folder);
    std::filesystem::create_directories(g_folder);
    const auto wanted = [&](const char *part) { return parts.empty() || parts.count(part); };
    int failed = 0;
    for (auto [name, run] : { std::pair { "redirects", &redirects }, std::pair { "shortens", &shortens },
             std::pair { "memory", &memory }, std::pair { "cli", &cli }, std::pair { "url", &urlParser } }) {
        if (!wanted(name))
            continue;
        try {
            run();
        } catch (const std::exception &error) {
            note(u"%1 failed: %2"_s.arg(QString::fromUtf8(name), QString::fromUtf8(error.what())));
            ++failed;
        }
    }
    g_uncached.reset();
    return failed ? 1 : 0;
}
