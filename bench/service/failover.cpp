// Item 20: a failover under load. vessaro-server on a pg_auto_failover
// formation (scripts/postgres_formation.sh: a monitor and three data nodes on
// 127.0.0.1, failure detection tuned for one machine), one client shortening
// new URLs and one redirecting links the server holds in memory; the primary's
// machine is killed (SIGKILL of its keeper, postmaster and backends). Measured:
// from the kill to the first confirmed shorten sent after it, and the share of
// the redirects asked meanwhile that were answered.

#include "parts.h"
#include "postgres_formation.h"
#include "shared.h"

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::bench {

void failover()
{
    if (!test::PostgresFormation::toolsInstalled()) {
        note(u"item 20 skipped: pg_auto_failover is not installed (postgresql-15-auto-failover, "
             "pg-auto-failover-cli)"_s);
        return;
    }
    note(u"item 20: starting a pg_auto_failover formation"_s);
    test::PostgresFormation formation;
    const std::string key = test::addKey(VESSARO_SERVER_PATH, formation.url());
    auto server = startServer(formation.url(), "failover");
    std::vector<std::string> urls;
    for (int i = 0; i < 200; ++i)
        urls.push_back("http://cached.example/" + std::to_string(i));
    // Shortened by this server: in its memory from now on.
    const std::vector<std::string> codes = shortenAll(server->port(), key, urls);
    for (const std::string &code : codes) {
        if (code.empty())
            throw std::runtime_error("a link to keep in memory was refused");
    }

    std::atomic<bool> stop { false };
    std::atomic<bool> killed { false };
    std::atomic<Clock::rep> backAt { 0 };
    std::atomic<long> asked { 0 };
    std::atomic<long> answered { 0 };
    std::vector<std::thread> clients = onCore(kLoadCore, [&] {
        std::vector<std::thread> clients;
        clients.emplace_back([&] {
            test::HttpClient client(static_cast<unsigned short>(server->port()), std::chrono::seconds(30));
            for (long n = 0; !stop.load(); ++n) {
                const bool after = killed.load();
                const std::string url = "http://new.example/" + std::to_string(n);
                const test::HttpResult reply = client.tryGet(
                    "/short_url/shorten.json?source=" + key + "&url_long=" + test::percentEncode(url));
                if (after && reply.status == 200 && backAt.load() == 0)
                    backAt = Clock::now().time_since_epoch().count();
            }
        });
        clients.emplace_back([&] {
            test::HttpClient client(static_cast<unsigned short>(server->port()), std::chrono::seconds(30));
            for (std::size_t i = 0; !stop.load(); ++i) {
                const test::HttpResult reply = client.tryGet("/" + codes[i % codes.size()]);
                if (killed.load() && backAt.load() == 0) {
                    ++asked;
                    answered += reply.status == 302 && reply.header("location") == urls[i % urls.size()];
                }
            }
        });
        return clients;
    });

    // Timed from the script's return: its SIGKILLs went out, and every process
    // of the node is gone (a few ms after the signal). A shorten sent after
    // that cannot reach the old primary.
    formation.run({ "kill-primary" });
    const Clock::time_point killedAt = Clock::now();
    killed = true;
    const Clock::time_point deadline = killedAt + std::chrono::minutes(2);
    while (backAt.load() == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (std::thread &client : clients)
        client.join();

    const bool back = backAt.load() != 0;
    const double seconds = back
        ? std::chrono::duration<double>(Clock::time_point(Clock::duration(backAt.load())) - killedAt).count()
        : 120.0;
    printRow(u"20"_s, u"Failover: SIGKILL of the primary to the first confirmed shorten"_s,
        back ? formatSeconds(seconds) : u"none within 2 min"_s, u"<= 30 s"_s, verdict(back && seconds <= 30));
    const double share = asked.load() ? double(answered.load()) / double(asked.load()) : 0;
    printRow(u"20"_s, u"Failover: redirects of links in memory answered meanwhile"_s,
        u"%1 % of %2"_s.arg(100 * share, 0, 'f', 2).arg(asked.load()), u"100 %"_s,
        verdict(asked.load() > 0 && answered.load() == asked.load()));
    server->stop();
}

} // namespace vessaro::bench
