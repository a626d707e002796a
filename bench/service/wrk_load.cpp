/*
 * Drives wrk against a local port and turns its printed report into a Load. runWrk writes the
 * given Lua script to g_folder, samples the servers' CPU around the wrk process, then picks the
 * figures out of the text with regular expressions. The file names are the same for each run, so
 * runs must follow one another; keepBest folds their results together.
 */
#include "wrk_load.h"

#include "process.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vessaro::bench {

// The modulus wraps i from the last path back to 1, where Lua lists start; the file needs at least
// one code.
const char *const kListScript = R"lua(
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

// Link 0 gives v = 7 and the code 0000007, link 1 gives 1000010 and 0004C9C. Taking d off before
// dividing keeps v whole. The same seed repeats the same codes.
const char *const kRandomScript = R"lua(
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

// n starts again in each wrk process, so args[2] must differ between runs: with r5, the first long
// URL ends in r5/1?q=1, percent-encoded.
const char *const kShortenScript = R"lua(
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

namespace {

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

} // namespace

// A 0 in best means no figure yet; a plain minimum would stay at 0. Each figure is compared by
// itself, so the three may come from different runs.
void keepBest(Load &best, const Load &load)
{
    best.perSecond = std::max(best.perSecond, load.perSecond);
    best.p99 = best.p99 == 0 ? load.p99 : std::min(best.p99, load.p99);
    best.cpuPerRequest
        = best.cpuPerRequest == 0 ? load.cpuPerRequest : std::min(best.cpuPerRequest, load.cpuPerRequest);
}

Load runWrk(int port, const char *script, const std::vector<std::string> &scriptArgs, int connections,
    const std::vector<pid_t> &serverPids, int loadCore, const std::function<void()> &during)
{
    const int seconds = g_counts.loadSeconds;
    const auto scriptPath = g_folder / "load.lua";
    // The temporary stream closes with this statement, so the script is written out before wrk
    // starts.
    std::ofstream(scriptPath) << script;
    const auto outPath = g_folder / "wrk.out";
    std::vector<std::string> arguments { "/usr/bin/wrk", "-t1", "-c" + std::to_string(connections),
        "-d" + std::to_string(seconds) + "s", "--timeout", "10s", "--latency", "-s", scriptPath.string(),
        "http://127.0.0.1:" + std::to_string(port), "--" };
    arguments.insert(arguments.end(), scriptArgs.begin(), scriptArgs.end());
    const double cpuBefore = cpuSecondsOf(serverPids);
    auto wrk = onCore(loadCore, [&] {
        test::Process::Options options;
        options.stdoutPath = outPath.string();
        options.stderrPath = (g_folder / "wrk.err").string();
        return std::make_unique<test::Process>(arguments, options);
    });
    if (during) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds - 1));
        during();
    }
    // No exit code within the 30 spare seconds counts as a failure, like a non-zero one.
    if (wrk->waitForExit(std::chrono::seconds(seconds + 30)).value_or(-1) != 0)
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
    // The pattern tries ms before m, or 1.5ms would be read as minutes.
    if (std::regex_search(output, match, std::regex("\\s99%\\s+([0-9.]+)(us|ms|s|m)")))
        load.p99 = secondsOf(match[1], match[2]);
    if (std::regex_search(output, match, std::regex("([0-9]+) requests in")))
        load.requests = std::stod(match[1]);
    if (std::regex_search(output, match, std::regex("Non-2xx or 3xx responses: ([0-9]+)"))
        || std::regex_search(output, match, std::regex("Socket errors: .*")))
        throw std::runtime_error("wrk saw failed requests: " + match.str());
    // Also keeps the division below from a zero count.
    if (load.perSecond <= 0 || load.requests <= 0)
        throw std::runtime_error("no wrk figures in " + outPath.string());
    load.cpuPerRequest = cpu / load.requests;
    return load;
}

} // namespace vessaro::bench
