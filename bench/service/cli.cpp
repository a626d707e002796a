// Item 11: new URLs through vessaro-cli --parallel 16 and the server on
// SQLite, beside raw 32-row commits of as many rows. Items 17 to 19:
// vessaro-cli over a network's round trip (the latency proxy) to the example
// nginx site, TLS and HTTP/2, in front of the server.

#include "example_nginx.h"
#include "latency_proxy.h"
#include "parts.h"
#include "process.h"
#include "raw_databases.h"
#include "shared.h"

#include <QFile>
#include <QStandardPaths>

#include <fstream>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vessaro::bench {

// Times the same number of new rows two ways, one after the other: as URLs through vessaro-cli and
// the server, then as rows put straight into SQLite. Both times are per line, so the ratio in the
// last row is what the program, HTTP and the server cost on top of bare commits. A failed exit or
// a wrong number of results throws before any row of item 11 is printed.
void cli()
{
    const int lines = g_counts.cliLines;
    const QString linesName = withThousands(std::uint64_t(lines));
    note(u"cli: vessaro-cli --parallel 16 through vessaro-server against raw 32-row commits"_s);
    const std::string database = sqliteDatabase(g_folder / "cli.db");
    const std::string key = keyOf(database);
    auto server = startServer(database, "cli");
    const auto input = g_folder / "cli-input.txt";
    {
        // The stream lives only in this block: its end flushes and closes the file before
        // vessaro-cli gets it as input.
        std::ofstream file(input);
        for (int i = 0; i < lines; ++i)
            file << "http://cli.example/item/" << i << "?ref=bench&n=" << i << '\n';
    }
    const auto output = g_folder / "cli-output.txt";
    // The counters are running totals, so one reading on each side of the run gives the run's own
    // links and batches.
    const auto before = linksAndBatches(server->adminPort());
    const auto start = Clock::now();
    auto process = onCore(kLoadCore, [&] {
        test::Process::Options options;
        options.stdinPath = input.string();
        options.stdoutPath = output.string();
        options.stderrPath = (g_folder / "cli.err").string();
        return std::make_unique<test::Process>(
            std::vector<std::string> { VESSARO_CLI_PATH, "--api-host",
                "127.0.0.1:" + std::to_string(server->port()), "--app-key", key, "--parallel", "16" },
            options);
    });
    // A wait that ends without an exit code becomes -1 and counts as a failure, like a non-zero
    // exit.
    if (process->waitForExit(600s).value_or(-1) != 0)
        throw std::runtime_error("vessaro-cli failed; see " + (g_folder / "cli.err").string());
    const double throughServer = secondsSince(start) / lines;
    const auto after = linksAndBatches(server->adminPort());
    std::ifstream result(output);
    // A zero exit code is not enough: there must be one non-blank output line per URL. The time
    // was taken above, so this reading is not in it.
    int results = 0;
    for (std::string line; std::getline(result, line);)
        results += !line.empty();
    if (results != lines)
        throw std::runtime_error("vessaro-cli gave " + std::to_string(results) + " short URLs");
    // The raw run below uses the server's core, so the server has to be gone before it starts.
    server.reset();

    RawSqlite raw("raw-cli.db");
    // With a total given, the raw run ends after as many rows as vessaro-cli sent. The inverse
    // turns the rate into a time per row: 20,000 rows per second are 50 us.
    const double rawPerLine = 1 / onCore(kServerCore, [&] { return raw.rowsPerSecond(32, lines); });
    printRow(u"11"_s, u"%1 new URLs, per line: raw 32-row commits / vessaro-cli"_s.arg(linesName),
        formatSeconds(rawPerLine) + u" / "_s + formatSeconds(throughServer));
    // 20,000 more links in 1,000 more batches print 20.0. The floor of 1.0 avoids a division by
    // zero when no batch was counted.
    printRow(u"11"_s, u"%1 new URLs: rows per commit of the server"_s.arg(linesName),
        QString::number((after.first - before.first) / std::max(1.0, after.second - before.second), 'f', 1));
    // 60 us through the server against 50 us raw is 1.2, within the limit.
    const double ratio = throughServer / rawPerLine;
    printRow(u"11"_s, u"%1 new URLs, per line: vessaro-cli --parallel 16 / raw"_s.arg(linesName),
        formatRatio(ratio), u"<= 1.5 x"_s, verdict(ratio <= 1.5));
}

namespace {

// A file of new URLs, none of them asked before in this run (tag tells runs apart).
std::filesystem::path newUrls(const std::string &tag, int lines)
{
    const auto path = g_folder / ("network-" + tag + ".txt");
    std::ofstream file(path);
    for (int i = 0; i < lines; ++i)
        file << "http://net.example/" << tag << "/" << i << "?ref=bench&n=" << i << '\n';
    return path;
}

// vessaro-cli over the input to the https host, on the load core; its time.
// With timeProgram set it runs under GNU time, which writes its peak
// resident memory (KiB) to peakPath.
double runCli(const std::string &host, const std::string &key, int parallel,
    const std::filesystem::path &input, int lines, const QString &certificate,
    const std::string &timeProgram = {}, const std::string &peakPath = {})
{
    const auto output = g_folder / "network-output.txt";
    // The clock starts before the spawn, so the program's start and its TLS set-up count; writing
    // the input does not, as the caller has done that.
    const auto start = Clock::now();
    auto process = onCore(kLoadCore, [&] {
        test::Process::Options options;
        options.stdinPath = input.string();
        options.stdoutPath = output.string();
        options.stderrPath = (g_folder / "network.err").string();
        // OpenSSL reads its trusted certificates from the file this variable names; here that is
        // the certificate of the local nginx.
        options.environment = { "SSL_CERT_FILE=" + certificate.toStdString() };
        std::vector<std::string> arguments { VESSARO_CLI_PATH, "--api-host", host, "--app-key", key,
            "--parallel", std::to_string(parallel) };
        // GNU time becomes the process waited for. It exits with the status of the program it ran,
        // so the check below still sees a failure of vessaro-cli.
        if (!timeProgram.empty())
            arguments.insert(arguments.begin(), { timeProgram, "-f", "%M", "-o", peakPath });
        return std::make_unique<test::Process>(arguments, options);
    });
    if (process->waitForExit(std::chrono::seconds(900)).value_or(-1) != 0)
        throw std::runtime_error("vessaro-cli failed; see " + (g_folder / "network.err").string());
    const double seconds = secondsSince(start);
    std::ifstream result(output);
    int results = 0;
    for (std::string line; std::getline(result, line);)
        results += !line.empty();
    if (results != lines)
        throw std::runtime_error("vessaro-cli gave " + std::to_string(results) + " short URLs");
    return seconds;
}

} // namespace

void cliOverNetwork()
{
    const int lines = g_counts.networkLines;
    const QString linesName = withThousands(std::uint64_t(lines));
    note(u"network: vessaro-cli through nginx (TLS, HTTP/2), with and without a 50 ms round trip"_s);
    const std::string database = sqliteDatabase(g_folder / "network.db");
    const std::string key = keyOf(database);
    // Behind nginx every connection is nginx's: the cap per address is its to keep.
    auto server = startServer(database, "network", { "--trust-proxy", "yes" });
    std::filesystem::create_directories(g_folder / "network-nginx");
    // Each layer needs the port of the one before: server, then nginx, then the proxy. As locals
    // they are destroyed in the opposite order, so none loses what it forwards to while it still
    // runs.
    auto nginx = onCore(kServerCore, [&] {
        return std::make_unique<test::ExampleNginx>(
            QString::fromStdString((g_folder / "network-nginx").string()), server->port());
    });
    if (!nginx->problem().empty())
        throw std::runtime_error("nginx: " + nginx->problem());
    // The network's share of the machine: the proxy's thread beside the servers.
    auto proxy = onCore(kServerCore, [&] {
        return std::make_unique<test::LatencyProxy>(nginx->httpsPort(), std::chrono::milliseconds(25));
    });
    const std::string direct = nginx->httpsHost().toStdString();
    const std::string distant = "https://127.0.0.1:" + std::to_string(proxy->port());

    int run = 0;
    // The returned job outlives this call, so host and parallel are copied into it; a reference to
    // parallel would dangle. The run number rises with each execution, so repetitions of one job
    // get new URLs too.
    const auto job = [&](const std::string &host, int parallel) {
        return [&, host, parallel] {
            const auto input = newUrls(std::to_string(++run), lines);
            return Timing { runCli(host, key, parallel, input, lines, nginx->certificate()), 0 };
        };
    };
    const std::vector<Timing> best
        = fastestInTurns(g_counts.reps, { job(direct, 256), job(distant, 256), job(distant, 16) });
    // The results stand in the order of the job list above; reordering one means reordering the
    // other.
    const double near256 = best[0].wall, far256 = best[1].wall, far16 = best[2].wall;
    printRow(u"17"_s,
        u"%1 new URLs, nginx TLS+HTTP/2, --parallel 256: no delay / 50 ms round trip"_s.arg(linesName),
        formatSeconds(near256) + u" / "_s + formatSeconds(far256));
    // 4 s without the delay and 4.8 s with it give 1.2, which passes.
    printRow(u"17"_s, u"%1 new URLs, --parallel 256: 50 ms round trip / no delay"_s.arg(linesName),
        formatRatio(far256 / near256), u"<= 1.25 x"_s, verdict(far256 / near256 <= 1.25));
    printRow(u"18"_s, u"%1 new URLs, 50 ms round trip: --parallel 16"_s.arg(linesName), formatSeconds(far16));
    // 256 is 16 times 16, so a perfect gain would be 1/16. The limit asks for half of that gain:
    // 16 s at 16 and 2 s at 256 just meet it.
    printRow(u"18"_s, u"%1 new URLs, 50 ms round trip: --parallel 256 / --parallel 16"_s.arg(linesName),
        formatRatio(far256 / far16), u"<= 1/8"_s, verdict(far256 / far16 <= 1.0 / 8));

    // GNU time forks the program and reads its peak from wait4: spawned from
    // here directly it would be charged this process's own peak.
    const QString timeProgram = QStandardPaths::findExecutable(u"time"_s, { u"/usr/bin"_s });
    // Items 17 and 18 are already printed here, so a machine without GNU time loses item 19 alone.
    if (timeProgram.isEmpty()) {
        note(u"no /usr/bin/time: item 19 not measured"_s);
        return;
    }
    const int memoryLines = g_counts.cliLines;
    const std::string peakPath = (g_folder / "network-peak.txt").string();
    // Only the peak matters in this run; the returned time is dropped. It goes to nginx directly,
    // without the delay.
    runCli(direct, key, 256, newUrls("memory", memoryLines), memoryLines, nginx->certificate(),
        timeProgram.toStdString(), peakPath);
    QFile peakFile(QString::fromStdString(peakPath));
    if (!peakFile.open(QIODevice::ReadOnly))
        throw std::runtime_error("time wrote no peak");
    const double peakKiB = peakFile.readAll().trimmed().toDouble();
    // The peak is in KiB and the limit in decimal megabytes: 40e6 bytes are 39,062.5 KiB.
    printRow(u"19"_s,
        u"vessaro-cli --parallel 256, %1 lines through nginx: peak resident memory"_s.arg(
            withThousands(std::uint64_t(memoryLines))),
        formatMiB(peakKiB), u"<= 40 MB"_s, verdict(peakKiB * 1024 <= 40e6));
}

} // namespace vessaro::bench
