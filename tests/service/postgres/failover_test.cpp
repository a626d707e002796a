// Two vessaro-server instances on a pg_auto_failover formation (a monitor and
// three PostgreSQL data nodes on 127.0.0.1, scripts/postgres_formation.sh)
// under a load of shortens and redirects, while the primary's machine is
// killed outright; then once more, with the old primary back as a standby.
// After each failover: every link an instance confirmed is on the new primary
// with its URL, no code is given to two URLs, every shorten got 200 with a
// code that redirects or a 5xx, redirects of links in memory never failed,
// and both instances shorten again. Skipped without pg_auto_failover (Debian
// packages postgresql-15-auto-failover and pg-auto-failover-cli; scripts/test
// installs them).

#include "postgres_database.h"
#include "postgres_formation.h"
#include "service_processes.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vessaro::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The short URL in a reply {"url_short":"…","url_long":"…"}; empty when there is none.
std::string codeOfReply(const std::string &body)
{
    const std::string start = "{\"url_short\":\"";
    if (body.rfind(start, 0) != 0)
        return {};
    const auto end = body.find('"', start.size());
    if (end == std::string::npos)
        return {};
    const std::string shortUrl = body.substr(start.size(), end - start.size());
    return shortUrl.substr(shortUrl.rfind('/') + 1);
}

std::string shortenTarget(const std::string &key, const std::string &longUrl)
{
    return "/short_url/shorten.json?source=" + key + "&url_long=" + percentEncode(longUrl);
}

// One shorten as a client saw it.
struct Attempt
{
    std::string url;
    int instance = 0;
    int status = 0;
    std::string code;
    std::string error;
};

class FailoverTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!PostgresFormation::toolsInstalled())
            return;
        try {
            s_formation = std::make_unique<PostgresFormation>();
        } catch (const std::exception &failure) {
            s_startError = failure.what();
        }
    }

    static void TearDownTestSuite() { s_formation.reset(); }

    void SetUp() override
    {
        if (!PostgresFormation::toolsInstalled())
            GTEST_SKIP() << "pg_auto_failover is not installed (Debian packages postgresql-15-auto-failover "
                            "and pg-auto-failover-cli): the failover tests need a formation";
        ASSERT_TRUE(s_formation) << s_startError;
        m_folder.emplace("vessaro-failover");
        m_key = addKey(VESSARO_SERVER_PATH, s_formation->url());
        for (int i = 0; i < 2; ++i)
            m_instances[i].emplace(VESSARO_SERVER_PATH,
                std::vector<std::string> { "--database", s_formation->url(), "--public-url",
                    "http://127.0.0.1:1", "--threads", "2" },
                m_folder->path() / ("server" + std::to_string(i) + ".log"));
    }

    void TearDown() override
    {
        for (auto &instance : m_instances) {
            if (instance) {
                EXPECT_EQ(instance->stop(), 0) << "an instance did not stop cleanly";
            }
            instance.reset();
        }
    }

    std::string script(const std::vector<std::string> &arguments)
    {
        try {
            return s_formation->run(arguments);
        } catch (const std::exception &failure) {
            ADD_FAILURE() << failure.what();
            return {};
        }
    }

    int port(int instance) const { return m_instances[instance]->port(); }

    // A shorten of a new URL on the instance answers 200 within the deadline.
    bool shortensAgain(int instance, const std::string &tag)
    {
        HttpClient client(static_cast<unsigned short>(port(instance)), 10s);
        const auto deadline = Clock::now() + 90s;
        for (int i = 0; Clock::now() < deadline; ++i) {
            const std::string url = "http://again.example/" + tag + "/" + std::to_string(i);
            if (client.tryGet(shortenTarget(m_key, url)).status == 200)
                return true;
            std::unique_lock lock(m_mutex);
            m_wake.wait_for(lock, 100ms);
        }
        return false;
    }

    // The links table as the primary has it: code to URL.
    std::map<std::string, std::string> linksOnPrimary()
    {
        std::map<std::string, std::string> links;
        PGconn *conn = PQconnectdb(s_formation->url().c_str());
        if (PQstatus(conn) != CONNECTION_OK) {
            ADD_FAILURE() << "cannot reach the primary: " << PQerrorMessage(conn);
            PQfinish(conn);
            return links;
        }
        PGresult *rows = PQexec(conn, "SELECT code, long_url FROM links");
        if (PQresultStatus(rows) == PGRES_TUPLES_OK) {
            for (int row = 0; row < PQntuples(rows); ++row)
                links[PQgetvalue(rows, row, 0)] = PQgetvalue(rows, row, 1);
        } else {
            ADD_FAILURE() << "reading the links failed: " << PQerrorMessage(conn);
        }
        PQclear(rows);
        PQfinish(conn);
        return links;
    }

    // Shortens and redirects from threads while the primary is killed; checks
    // everything the clients were told against the new primary.
    void killThePrimaryUnderLoad(const std::string &round)
    {
        // Links both instances hold in memory before the kill.
        std::vector<std::pair<std::string, std::string>> cached;
        for (int i = 0; i < 20; ++i) {
            const std::string url = "http://cached.example/" + round + "/" + std::to_string(i);
            HttpClient client(static_cast<unsigned short>(port(i % 2)));
            const HttpResult reply = client.get(shortenTarget(m_key, url));
            ASSERT_EQ(reply.status, 200) << reply.body;
            cached.emplace_back(codeOfReply(reply.body), url);
            for (int instance = 0; instance < 2; ++instance) {
                HttpClient other(static_cast<unsigned short>(port(instance)));
                ASSERT_EQ(other.get("/" + cached.back().first).status, 302);
            }
        }

        std::atomic<bool> stop { false };
        std::atomic<int> confirmed { 0 };
        std::vector<std::vector<Attempt>> attempts(3);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < attempts.size(); ++t) {
            threads.emplace_back([&, t] {
                HttpClient clients[2] = { HttpClient(static_cast<unsigned short>(port(0)), 30s),
                    HttpClient(static_cast<unsigned short>(port(1)), 30s) };
                // A URL is asked again, on the other instance, until it gets 200.
                for (int n = 0, asked = 0; !stop.load(); ++asked) {
                    const std::string url
                        = "http://load.example/" + round + "/" + std::to_string(t) + "/" + std::to_string(n);
                    const int instance = (int(t) + asked) % 2;
                    const HttpResult reply = clients[instance].tryGet(shortenTarget(m_key, url));
                    attempts[t].push_back(
                        { url, instance, reply.status, codeOfReply(reply.body), reply.error });
                    if (reply.status == 200) {
                        ++n;
                        ++confirmed;
                        m_wake.notify_all();
                    } else {
                        std::unique_lock lock(m_mutex);
                        m_wake.wait_for(lock, 100ms, [&] { return stop.load(); });
                    }
                }
            });
        }
        std::atomic<int> redirects { 0 };
        std::vector<std::string> failedRedirects;
        threads.emplace_back([&] {
            HttpClient clients[2] = { HttpClient(static_cast<unsigned short>(port(0)), 30s),
                HttpClient(static_cast<unsigned short>(port(1)), 30s) };
            for (std::size_t i = 0; !stop.load(); ++i) {
                const auto &[code, url] = cached[i % cached.size()];
                const HttpResult reply = clients[i % 2].tryGet("/" + code);
                ++redirects;
                if (reply.status != 302 || reply.header("location") != url)
                    failedRedirects.push_back("/" + code + " on instance " + std::to_string(i % 2) + ": "
                        + std::to_string(reply.status) + " " + reply.error);
            }
        });

        {
            std::unique_lock lock(m_mutex);
            EXPECT_TRUE(m_wake.wait_for(lock, 60s, [&] { return confirmed.load() >= 50; }))
                << "the load did not start";
        }
        const std::string killed = script({ "kill-primary" });
        const std::string promoted = script({ "wait-failover", killed });
        EXPECT_NE(promoted, killed);
        EXPECT_TRUE(shortensAgain(0, round + "/0")) << "instance 0 does not shorten after the failover";
        EXPECT_TRUE(shortensAgain(1, round + "/1")) << "instance 1 does not shorten after the failover";
        stop = true;
        m_wake.notify_all();
        for (auto &thread : threads)
            thread.join();

        EXPECT_GT(redirects.load(), 0);
        EXPECT_TRUE(failedRedirects.empty())
            << failedRedirects.size()
            << " redirects of links in memory failed, the first: " << failedRedirects.front();

        // What the clients were told, against the new primary.
        const std::map<std::string, std::string> links = linksOnPrimary();
        std::map<std::string, std::string> urlOfCode;
        std::map<std::string, std::string> codeOfUrl;
        int failures = 0;
        for (const auto &thread : attempts) {
            for (const Attempt &attempt : thread) {
                if (attempt.status != 200) {
                    EXPECT_GE(attempt.status, 500) << attempt.url << ": " << attempt.error;
                    EXPECT_LT(attempt.status, 600) << attempt.url << ": " << attempt.error;
                    ++failures;
                    continue;
                }
                ASSERT_FALSE(attempt.code.empty()) << attempt.url;
                const auto [code, newCode] = urlOfCode.emplace(attempt.code, attempt.url);
                EXPECT_EQ(code->second, attempt.url) << "code " << attempt.code << " given to two URLs";
                const auto [url, newUrl] = codeOfUrl.emplace(attempt.url, attempt.code);
                EXPECT_EQ(url->second, attempt.code) << attempt.url << " got two codes";
                const auto stored = links.find(attempt.code);
                EXPECT_TRUE(stored != links.end() && stored->second == attempt.url)
                    << "confirmed link " << attempt.code << " -> " << attempt.url
                    << " is not on the new primary";
            }
        }
        EXPECT_GT(failures, 0) << "no shorten saw the failover; the test did not test it";
        // Every confirmed code redirects, through both instances.
        HttpClient clients[2] = { HttpClient(static_cast<unsigned short>(port(0))),
            HttpClient(static_cast<unsigned short>(port(1))) };
        for (const auto &[code, url] : urlOfCode) {
            for (HttpClient &client : clients) {
                const HttpResult reply = client.tryGet("/" + code);
                EXPECT_EQ(reply.status, 302) << code << " " << reply.error;
                EXPECT_EQ(reply.header("location"), url) << code;
            }
        }
        m_killed = killed;
    }

    static inline std::unique_ptr<PostgresFormation> s_formation;
    static inline std::string s_startError;
    std::optional<TempDir> m_folder;
    std::string m_key;
    std::optional<ServerProcess> m_instances[2];
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::string m_killed;
};

TEST_F(FailoverTest, NoConfirmedLinkIsLostWhenThePrimaryIsKilledTwice)
{
    killThePrimaryUnderLoad("first");
    ASSERT_FALSE(HasFatalFailure());
    // The old primary comes back as a standby, and the new one is killed in turn.
    script({ "rejoin", m_killed });
    script({ "wait-sync" });
    killThePrimaryUnderLoad("second");
}

} // namespace
} // namespace vessaro::test
