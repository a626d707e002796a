/*
 * Gives the benchmark parts their common tools: starting servers on a chosen core, loading them
 * over HTTP, reading their CPU time and memory from /proc, and wording the figures. The process
 * ids from withChildren can go straight to cpuSecondsOf. CPU times and server counters are running
 * totals, so a caller takes a reading before and after a load and subtracts. Pinning depends on
 * g_twoCores and the log paths on g_folder, which main sets before it runs a part.
 */
#include "shared.h"

#include "http_client.h"
#include "process.h"

#include <sched.h>
#include <unistd.h>

#include <QLocale>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::bench {

namespace {

// The fields of /proc/PID/stat from the third on (the state first), or none
// once the process is gone. The command before them may hold spaces.
std::vector<std::string> statFields(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The last parenthesis ends the command, even when the command itself contains one. The state
    // starts two characters after it.
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos)
        return {};
    std::istringstream in(stat.substr(paren + 2));
    std::vector<std::string> fields;
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

} // namespace

Counts Counts::quick()
{
    // Starts from the defaults, so a count not set here keeps its full value.
    Counts counts;
    counts.reps = 1;
    counts.loadSeconds = 2; // runWrk's sample comes a second before the end
    counts.rawSeconds = 0.5;
    counts.cliLines = 2'000;
    counts.networkLines = 1'000;
    counts.corpusUrls = 2'000;
    counts.parserSeconds = 0.1;
    counts.pageSeconds = 0.2;
    // The three sizes must stay different and rising: growth is measured across them, and each
    // names its own cached database.
    counts.fewLinks = 10'000;
    counts.someLinks = 20'000;
    counts.manyLinks = 40'000;
    return counts;
}

// A negative core lifts the pinning and allows every core; on a one-core machine any other value
// means core 0. Linux hands the mask on to threads and processes started afterwards, so it has to
// be set before a spawn.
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

// A process that is gone adds nothing to the sum. With 100 ticks a second, 150 user and 100 system
// ticks make 2.5 s.
double cpuSecondsOf(const std::vector<pid_t> &pids)
{
    // utime and stime are the 14th and 15th fields.
    constexpr std::size_t kUserTime = 14 - 3, kSystemTime = 15 - 3;
    double ticks = 0;
    for (pid_t pid : pids) {
        const auto fields = statFields(pid);
        // The fields start at the third, so the 14th has index 11 and the 15th index 12; a shorter
        // list is skipped.
        if (fields.size() > kSystemTime)
            ticks += std::stod(fields[kUserTime]) + std::stod(fields[kSystemTime]);
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> withChildren(pid_t parent)
{
    std::vector<pid_t> pids { parent };
    for (pid_t child : test::childrenOf(parent))
        pids.push_back(child);
    return pids;
}

// Both figures are in the kB that /proc reports, anonymous memory first. One that is not found, as
// when the process has ended, stays -1.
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

// Shortens only exact multiples: 10,000 gives 10k and 2,000,000 gives 2M, but 1,500,000 gives
// 1500k and 1,500 stays 1500.
QString countName(std::uint64_t count)
{
    if (count >= 1'000'000 && count % 1'000'000 == 0)
        return QString::number(count / 1'000'000) + u"M"_s;
    if (count >= 1'000 && count % 1'000 == 0)
        return QString::number(count / 1'000) + u"k"_s;
    return QString::number(count);
}

QString withThousands(std::uint64_t count)
{
    // The fixed English locale prints 10,000 whatever the machine's own settings are.
    return QLocale(QLocale::English).toString(qulonglong(count));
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

std::string keyOf(const std::string &database)
{
    return test::addKey(VESSARO_SERVER_PATH, database);
}

std::unique_ptr<test::ServerProcess> startServer(
    const std::string &database, const std::string &name, std::vector<std::string> settings)
{
    // The common settings go in front of the caller's. The public URL is the same whatever port
    // the server listens on, and shortenAll looks for its 8080 in the replies.
    settings.insert(settings.begin(),
        { "--database", database, "--public-url", "http://127.0.0.1:8080", "--threads", "1" });
    return onCore(kServerCore, [&] {
        return std::make_unique<test::ServerProcess>(
            VESSARO_SERVER_PATH, settings, g_folder / (name + ".log"));
    });
}

std::unique_ptr<test::Nginx> startNginx()
{
    return onCore(kServerCore, [] {
        return std::make_unique<test::Nginx>(g_folder / "nginx", std::vector<int> {},
            test::LoopbackListener(), test::NginxAccessLog::Buffered);
    });
}

// Returns one code per URL, in the order of the URLs; a refused or failed one leaves an empty
// string, which the caller has to check for.
std::vector<std::string> shortenAll(int port, const std::string &key, const std::vector<std::string> &urls)
{
    constexpr std::size_t kClients = 16;
    std::vector<std::string> codes(urls.size());
    std::vector<std::thread> clients;
    for (std::size_t t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            test::HttpClient client(static_cast<unsigned short>(port));
            // Client 3 takes URLs 3, 19, 35 and so on. No two threads write the same element, so
            // the vector needs no lock.
            for (std::size_t i = t; i < urls.size(); i += kClients) {
                const auto reply = client.tryGet(
                    "/short_url/shorten.json?source=" + key + "&url_long=" + test::percentEncode(urls[i]));
                // The short URL is the public URL's, http://127.0.0.1:8080/CODE.
                const auto slash = reply.body.find("8080/");
                // Skips the five characters of 8080/ and takes the seven of the code.
                if (reply.status == 200 && slash != std::string::npos)
                    codes[i] = reply.body.substr(slash + 5, 7);
            }
        });
    }
    // The threads write into local variables by reference, so they must end before the return.
    for (auto &client : clients)
        client.join();
    return codes;
}

std::pair<double, double> linksAndBatches(int adminPort)
{
    test::HttpClient client(static_cast<unsigned short>(adminPort));
    const auto reply = client.get("/metrics");
    std::smatch links, batches;
    // The pattern also accepts an exponent, as in 1.2e+06, which stod reads as 1200000. If either
    // counter is absent it throws, so no ratio is built on a made-up zero.
    if (!std::regex_search(reply.body, links, std::regex("vessaro_links_created_total ([0-9.e+]+)"))
        || !std::regex_search(reply.body, batches, std::regex("vessaro_commit_batches_total ([0-9.e+]+)")))
        throw std::runtime_error("no commit figures in /metrics");
    return { std::stod(links[1]), std::stod(batches[1]) };
}

} // namespace vessaro::bench
