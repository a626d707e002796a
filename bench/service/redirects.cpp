// Items 7, 8 and 15: vessaro-server under wrk beside nginx `return 302`, the
// same few codes in turn and random codes out of 1M links, with the server's
// memory under the random load; item 9: the random redirects' cost as the
// links grow from 10k to 10M.

#include "link_databases.h"
#include "parts.h"
#include "shared.h"
#include "wrk_load.h"

#include <fstream>
#include <stdexcept>
#include <tuple>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::bench {

// Runs two comparisons against one nginx that stays up for both. The first asks for a short list
// of fresh codes at 1 and 32 connections and with the load on the server's core. The second starts
// another server on the cached link database and draws random codes. Both keep the best load of
// several repetitions for each setup, and the printed ratios are taken from those.
void redirects()
{
    note(u"redirects: nginx return 302 against vessaro-server, the same few codes"_s);
    const std::string database = sqliteDatabase(g_folder / "redirects.db");
    const std::string key = keyOf(database);
    auto server = startServer(database, "cached");
    std::vector<std::string> urls;
    for (int i = 0; i < 512; ++i)
        urls.push_back("http://redirect.example/" + std::to_string(i));
    const auto codes = shortenAll(server->port(), key, urls);
    const auto codesPath = g_folder / "codes.txt";
    {
        std::ofstream file(codesPath);
        for (const auto &code : codes) {
            // A code has seven characters, so another length means that shortening failed.
            // Stopping here keeps a bad line out of the list that wrk requests.
            if (code.size() != 7)
                throw std::runtime_error("shortening the redirect codes failed");
            file << code << '\n';
        }
    }
    auto nginx = startNginx();
    // nginx works in child processes, so the CPU of its master alone would miss the requests;
    // vessaro-server is measured by its one process.
    const auto nginxPids = withChildren(nginx->pid());
    const std::vector<pid_t> serverPids { server->pid() };
    const std::vector<std::string> list { codesPath.string() };

    // One best result per setup. nginx and the server take turns within a repetition, so a slow
    // change in the machine's speed touches both sides.
    Load nginxOne, serverOne, nginxMany, serverMany, nginxShared, serverShared;
    for (int rep = 0; rep < g_counts.reps; ++rep) {
        keepBest(nginxOne, runWrk(nginx->port(), kListScript, list, 1, nginxPids));
        keepBest(serverOne, runWrk(server->port(), kListScript, list, 1, serverPids));
        keepBest(nginxMany, runWrk(nginx->port(), kListScript, list, 32, nginxPids));
        keepBest(serverMany, runWrk(server->port(), kListScript, list, 32, serverPids));
        // The last argument puts wrk on the server's core. The two then compete for one core, and
        // requests per second reflect what a request costs.
        keepBest(nginxShared, runWrk(nginx->port(), kListScript, list, 32, nginxPids, kServerCore));
        keepBest(serverShared, runWrk(server->port(), kListScript, list, 32, serverPids, kServerCore));
    }
    for (const auto &[connections, nginxLoad, serverLoad] :
        { std::tuple { 1, nginxOne, serverOne }, std::tuple { 32, nginxMany, serverMany } }) {
        printRow(u"7"_s,
            u"cached redirect, %1 conn.: server CPU per request, nginx / ours"_s.arg(connections),
            microseconds(nginxLoad.cpuPerRequest) + u" / "_s + microseconds(serverLoad.cpuPerRequest));
        // Cost is compared, so lower is better: 12 microseconds against nginx's 15 gives 0.8 and
        // passes.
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
    // Throughput is compared here, so the ratio turns round: higher is better and the bound is a
    // minimum.
    const double shared = serverShared.perSecond / nginxShared.perSecond;
    printRow(u"7"_s, u"cached redirect, one core: req/s, ours / nginx"_s, formatRatio(shared), u">= 1.0 x"_s,
        verdict(shared >= 1.0));
    // This server is no longer needed, and stopping it keeps it from running beside the next one;
    // nginx stays for the second comparison.
    server.reset();

    const std::uint64_t links = g_counts.someLinks;
    const QString linksName = countName(links);
    note(u"redirects: random codes out of %1 links against nginx"_s.arg(linksName));
    auto random = startServer(linksDatabase(links), "random-" + linksName.toLower().toStdString());
    const std::vector<pid_t> randomPids { random->pid() };
    Load nginxRandom, serverRandom;
    // -1 stands for no reading yet, so the maximum below takes the first real value.
    std::pair<qint64, qint64> resident { -1, -1 };
    for (int rep = 0; rep < g_counts.reps; ++rep) {
        // The link count and a number that changes with the repetition. nginx and the server get
        // the same pair, so they are compared on equal arguments.
        const std::vector<std::string> args { std::to_string(links), std::to_string(rep + 1) };
        keepBest(nginxRandom, runWrk(nginx->port(), kRandomScript, args, 32, nginxPids));
        keepBest(serverRandom, runWrk(random->port(), kRandomScript, args, 32, randomPids, kLoadCore, [&] {
            const auto now = residentOf(random->pid());
            // Keeps the peak over the repetitions. The two figures are raised separately and may
            // come from different moments.
            resident = { std::max(resident.first, now.first), std::max(resident.second, now.second) };
        }));
    }
    printRow(u"8"_s, u"random of %1 links, 32 conn.: server CPU per request, nginx / ours"_s.arg(linksName),
        microseconds(nginxRandom.cpuPerRequest) + u" / "_s + microseconds(serverRandom.cpuPerRequest));
    const double cpu = serverRandom.cpuPerRequest / nginxRandom.cpuPerRequest;
    printRow(u"8"_s, u"random of %1 links: CPU per request, ours / nginx"_s.arg(linksName), formatRatio(cpu),
        u"<= 2.0 x"_s, verdict(cpu <= 2.0));
    printRow(u"8"_s, u"random of %1 links: req/s nginx / ours; p99 nginx / ours"_s.arg(linksName),
        u"%1 / %2; %3 / %4"_s.arg(nginxRandom.perSecond, 0, 'f', 0)
            .arg(serverRandom.perSecond, 0, 'f', 0)
            .arg(formatSeconds(nginxRandom.p99), formatSeconds(serverRandom.p99)));
    // Uses the kept loads of both sides at 32 connections; 1.4 ms against 1.0 ms gives 1.4 and
    // passes.
    const double p99 = serverRandom.p99 / nginxRandom.p99;
    printRow(u"8"_s, u"random of %1 links: p99 latency, ours / nginx"_s.arg(linksName), formatRatio(p99),
        u"<= 1.5 x"_s, verdict(p99 <= 1.5));
    // The reading is in KiB and the bound in decimal megabytes: 23,437 KiB is 23,999,488 bytes and
    // passes, 23,438 KiB is 24,000,512 and does not. A missing reading fails too, because the
    // value must be above 0.
    printRow(u"15"_s, u"memory, %1 links, 32 conn. of random redirects: RssAnon"_s.arg(linksName),
        formatMiB(resident.first), u"<= 24 MB"_s,
        verdict(resident.first > 0 && resident.first * 1024.0 <= 24e6));
    printRow(
        u"15"_s, u"memory, the same: RssFile (the mapped database, libraries)"_s, formatMiB(resident.second));
    printRow(u"15"_s, u"memory, nginx (master + worker): RssAnon / RssFile"_s, [&]() -> QString {
        qint64 anon = 0, file = 0;
        for (pid_t pid : nginxPids) {
            const auto [a, f] = residentOf(pid);
            // A negative reading counts as 0, so a process that could not be read does not lower
            // the sum. File pages mapped by both master and worker are counted once for each.
            anon += std::max<qint64>(a, 0);
            file += std::max<qint64>(f, 0);
        }
        return formatMiB(double(anon)) + u" / "_s + formatMiB(double(file));
    }());
}

// Runs the same random load against three servers that differ in the size of their database, and
// compares CPU per request with that of the smallest one.
void growth()
{
    // The order matters: index 0 is the base of both ratios below, and index 2 is the size that is
    // judged.
    const std::uint64_t sizes[] = { g_counts.fewLinks, g_counts.someLinks, g_counts.manyLinks };
    const QString names[] = { countName(sizes[0]), countName(sizes[1]), countName(sizes[2]) };
    note(u"growth: random redirects out of %1, %2 and %3 links"_s.arg(names[0], names[1], names[2]));
    // The servers are started before the first load, so building a database that is not yet cached
    // does not fall between measurements. They stay up until the end of the function.
    std::vector<std::unique_ptr<test::ServerProcess>> servers;
    for (const auto links : sizes)
        servers.push_back(startServer(linksDatabase(links), "growth-" + std::to_string(links)));
    Load best[3];
    for (int rep = 0; rep < g_counts.reps; ++rep) {
        // Each repetition visits the three sizes in turn, which spreads slow changes of the
        // machine over them instead of loading them onto one size.
        for (int i = 0; i < 3; ++i) {
            const std::vector<std::string> args { std::to_string(sizes[i]), std::to_string(rep + 1) };
            // The count passed as an argument is that of the server's own database, and only that
            // server's process is measured, so the two idle ones add nothing to its figure.
            keepBest(best[i], runWrk(servers[i]->port(), kRandomScript, args, 32, { servers[i]->pid() }));
        }
    }
    printRow(u"9"_s,
        u"random redirect, server CPU per request: %1 / %2 / %3 links"_s.arg(names[0], names[1], names[2]),
        u"%1 / %2 / %3"_s.arg(microseconds(best[0].cpuPerRequest), microseconds(best[1].cpuPerRequest),
            microseconds(best[2].cpuPerRequest)));
    printRow(u"9"_s, u"random redirect, req/s: %1 / %2 / %3 links"_s.arg(names[0], names[1], names[2]),
        u"%1 / %2 / %3"_s.arg(best[0].perSecond, 0, 'f', 0)
            .arg(best[1].perSecond, 0, 'f', 0)
            .arg(best[2].perSecond, 0, 'f', 0));
    // The middle size is printed without a bound; it shows where between the two ends the cost
    // grows.
    printRow(u"9"_s, u"random redirect, CPU per request, %1 / %2 links"_s.arg(names[1], names[0]),
        formatRatio(best[1].cpuPerRequest / best[0].cpuPerRequest));
    // With 20 microseconds at the smallest size, 25 at the largest gives 1.25 and passes, while 27
    // gives 1.35 and fails.
    const double ratio = best[2].cpuPerRequest / best[0].cpuPerRequest;
    printRow(u"9"_s, u"random redirect, CPU per request, %1 / %2 links"_s.arg(names[2], names[0]),
        formatRatio(ratio), u"<= 1.3 x"_s, verdict(ratio <= 1.3));
}

} // namespace vessaro::bench
