// Item 21: where visits come from, at full redirect load. Cached redirects
// carrying a Referer, a User-Agent (one in eight a robot's) and a client
// address (X-Real-IP, --trust-proxy yes) to a server with a country database:
// the visits it writes per second against the redirects it serves, and how
// long after the load its writer has written the last of them.

#include "parts.h"
#include "process.h"
#include "shared.h"
#include "wrk_load.h"

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::bench {

namespace {

// A code of the list, a referring page of 40 sites, a browser or a robot, and
// an address of one of the database's networks or of none.
const char *const kVisitorScript = R"lua(
local paths = {}
local agents = {
  "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
  "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
  "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15",
  "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36",
  "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
  "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
}
function init(args)
  for line in io.lines(args[1]) do paths[#paths + 1] = "/" .. line end
  math.randomseed(tonumber(args[2]))
end
function request()
  local r = math.random(1, 4)
  local address
  if r == 1 then address = "203.0.113." .. math.random(1, 254)
  elseif r == 2 then address = "198.51.100." .. math.random(1, 254)
  elseif r == 3 then address = string.format("2001:db8::%x", math.random(1, 65535))
  else address = "192.0.2." .. math.random(1, 254) end
  local headers = {
    ["Referer"] = "https://site" .. math.random(1, 40) .. ".example/page/" .. math.random(1, 1000),
    ["User-Agent"] = agents[math.random(1, #agents)],
    ["X-Real-IP"] = address,
  }
  return wrk.format("GET", paths[math.random(1, #paths)], headers)
end
)lua";

// The same codes, no headers: the redirects as items 7 to 9 send them.
const char *const kBareScript = R"lua(
local paths = {}
function init(args)
  for line in io.lines(args[1]) do paths[#paths + 1] = "/" .. line end
  math.randomseed(tonumber(args[2]))
end
function request()
  return wrk.format("GET", paths[math.random(1, #paths)])
end
)lua";

// Visits the SQLite file holds: people's and robots'.
std::int64_t visitsWritten(const std::filesystem::path &file)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot read " + file.string());
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt *s = nullptr;
    std::int64_t visits = -1;
    if (sqlite3_prepare_v2(db,
            "SELECT (SELECT COALESCE(SUM(visits), 0) FROM visit_counts) + "
            "(SELECT COALESCE(SUM(visits), 0) FROM visit_robots)",
            -1, &s, nullptr)
            == SQLITE_OK
        && sqlite3_step(s) == SQLITE_ROW)
        visits = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    if (visits < 0)
        throw std::runtime_error("cannot count the visits of " + file.string());
    return visits;
}

struct Written
{
    Load load;
    double lag = 0; // seconds from the load's end to the last visit written
    double perSecond = 0; // visits written per second, load start to the last written
    qint64 rssAnon = -1; // KiB, a second before the load's end
};

// One load; then waits (at most 30 s) until every visit it made is written.
Written loadAndWait(int port, const char *script, const std::filesystem::path &codes, int seed,
    const std::vector<pid_t> &pids, const std::filesystem::path &file)
{
    const std::int64_t before = visitsWritten(file);
    const auto start = std::chrono::steady_clock::now();
    Written w;
    w.load = runWrk(port, script, { codes.string(), std::to_string(seed) }, 32, pids, kLoadCore,
        [&] { w.rssAnon = residentOf(pids.front()).first; });
    const auto end = std::chrono::steady_clock::now();
    const auto deadline = end + std::chrono::seconds(30);
    std::int64_t written = 0;
    while ((written = visitsWritten(file) - before) < std::int64_t(w.load.requests)) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the visits of a load were not written within 30 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto last = std::chrono::steady_clock::now();
    w.lag = std::chrono::duration<double>(last - end).count();
    w.perSecond = double(written) / std::chrono::duration<double>(last - start).count();
    return w;
}

} // namespace

void visitSources()
{
    note(u"visits: where they come from, at full cached-redirect load"_s);
    const auto countries = g_folder / "countries.mmdb";
    const test::ProcessResult made
        = test::runProcess({ "/usr/bin/perl", VESSARO_SOURCE_DIR "/tests/service/visits/make_country_db.pl",
            countries.string(), "203.0.113.0/24=NZ", "198.51.100.0/24=AU", "2001:db8::/32=JP" });
    if (made.exit_code != 0)
        throw std::runtime_error("the country database was not built: " + made.err);

    const auto file = g_folder / "visits.db";
    const std::string database = sqliteDatabase(file);
    const std::string key = keyOf(database);
    auto server
        = startServer(database, "visits", { "--geoip-file", countries.string(), "--trust-proxy", "yes" });
    std::vector<std::string> urls;
    for (int i = 0; i < 2000; ++i)
        urls.push_back("http://visits.example/" + std::to_string(i));
    const auto codes = shortenAll(server->port(), key, urls);
    const auto codesPath = g_folder / "visit-codes.txt";
    {
        std::ofstream out(codesPath);
        for (const auto &code : codes) {
            if (code.size() != 7)
                throw std::runtime_error("shortening the visited codes failed");
            out << code << '\n';
        }
    }
    const std::vector<pid_t> pids { server->pid() };
    Written sourced, bare;
    for (int rep = 0; rep < g_counts.reps; ++rep) {
        const Written s = loadAndWait(server->port(), kVisitorScript, codesPath, rep + 1, pids, file);
        const Written b = loadAndWait(server->port(), kBareScript, codesPath, rep + 1, pids, file);
        keepBest(sourced.load, s.load);
        keepBest(bare.load, b.load);
        // The slowest writer of the turns counts.
        sourced.lag = std::max(sourced.lag, s.lag);
        bare.lag = std::max(bare.lag, b.lag);
        sourced.perSecond = rep == 0 ? s.perSecond : std::min(sourced.perSecond, s.perSecond);
        sourced.rssAnon = std::max(sourced.rssAnon, s.rssAnon);
        bare.rssAnon = std::max(bare.rssAnon, b.rssAnon);
    }
    printRow(u"21"_s,
        u"cached redirects with Referer, User-Agent, address; countries on: served / written per s"_s,
        u"%1 / %2"_s.arg(sourced.load.perSecond, 0, 'f', 0).arg(sourced.perSecond, 0, 'f', 0));
    printRow(u"21"_s, u"the same: last visit written after the load's end"_s, formatSeconds(sourced.lag),
        u"<= 2.0 s"_s, verdict(sourced.lag <= 2.0));
    printRow(u"21"_s, u"the same codes without headers: req/s; last visit written after"_s,
        u"%1; %2"_s.arg(bare.load.perSecond, 0, 'f', 0).arg(formatSeconds(bare.lag)));
    printRow(u"21"_s, u"server RssAnon under the load, with sources / without headers"_s,
        formatMiB(sourced.rssAnon) + u" / "_s + formatMiB(bare.rssAnon));
    const double cpu = sourced.load.cpuPerRequest / bare.load.cpuPerRequest;
    printRow(u"21"_s, u"server CPU per redirect (writer included), with sources / without headers"_s,
        microseconds(sourced.load.cpuPerRequest) + u" / "_s + microseconds(bare.load.cpuPerRequest) + u" ("_s
            + formatRatio(cpu) + u")"_s);
}

} // namespace vessaro::bench
