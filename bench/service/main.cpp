// The service's benchmarks, items 7 to 11 and 14 to 21 of the table:
// vessaro-server under wrk beside nginx `return 302` (cached and random
// redirects, growth from 10k to 10M links, memory), shortening beside raw
// SQLite and raw libpq commits, vessaro-cli through the server beside raw
// commits of the same rows, the URL parser beside the server's CPU, and the
// admin page's links list at 10k and 10M links, vessaro-cli over a 50 ms
// round trip to nginx with TLS and HTTP/2, and a failover of a PostgreSQL
// formation under load, and where visits come from at full redirect load.
// Every load goes to 127.0.0.1, for a fixed time.
//
//   vessaro_bench_service --folder DIR [--cache DIR] [--quick] [redirects] [growth] [shortens] [cli]
//   [network] [url] [admin] [failover] [visits]
//
// DIR holds the databases of one run (put it on the disk being measured); the
// cache folder keeps the 10k, 1M and 10M link databases between runs, since
// building the largest takes minutes. The PostgreSQL rows need
// VESSARO_TEST_POSTGRES (bench/run_service starts a throwaway cluster).
// --quick cuts every count, to see that each part still runs (Counts::quick()).
// shared.h says how the processes are pinned and their CPU read.

#include "parts.h"
#include "shared.h"

#include <cstdio>
#include <set>
#include <string>
#include <thread>

using namespace Qt::Literals::StringLiterals;

int main(int argc, char **argv)
{
    using namespace vessaro::bench;
    std::set<std::string> parts;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Absolute: nginx reads the paths of its configuration from its own folder.
        if (argument == "--folder" && i + 1 < argc)
            g_folder = std::filesystem::absolute(argv[++i]);
        else if (argument == "--cache" && i + 1 < argc)
            g_cache = std::filesystem::absolute(argv[++i]);
        else if (argument == "--quick")
            g_counts = Counts::quick();
        else
            parts.insert(argument);
    }
    if (g_folder.empty()) {
        std::fprintf(stderr,
            "usage: %s --folder DIR [--cache DIR] [--quick] [redirects] [growth] [shortens] [cli] [network] "
            "[url] [admin] [failover] [visits]\n",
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
             std::pair { "shortens", &shortens }, std::pair { "cli", &cli },
             std::pair { "network", &cliOverNetwork }, std::pair { "url", &urlParser },
             std::pair { "admin", &adminPages }, std::pair { "failover", &failover },
             std::pair { "visits", &visitSources } }) {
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
