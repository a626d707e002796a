// Two vessaro-server instances on one PostgreSQL database behind nginx (round
// robin), as a site with several instances runs them. Needs the test cluster
// (VESSARO_TEST_POSTGRES, started by scripts/test) and nginx.

#include "postgres_database.h"
#include "service_processes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace vessaro::test {
namespace {

using namespace std::chrono_literals;

// The short URL in a reply {"url_short":"…","url_long":"…"}; empty when there is none.
std::string shortUrlOf(const std::string &body)
{
    // This is a fixed-prefix match, not a JSON parse: a reply with a space after the colon or with
    // the keys in another order yields an empty string, which callers treat as a failed request.
    const std::string start = "{\"url_short\":\"";
    if (body.rfind(start, 0) != 0)
        return {};
    const auto end = body.find('"', start.size());
    return end == std::string::npos ? std::string() : body.substr(start.size(), end - start.size());
}

std::string codeOf(const std::string &shortUrl)
{
    return shortUrl.substr(shortUrl.rfind('/') + 1);
}

class MultiInstanceTest : public ::testing::Test
{
protected:
    // A skip or a failed assertion here leaves the test body unrun, but TearDown still runs, so
    // the members are optionals that may be empty at that point.
    void SetUp() override
    {
        if (!postgresCluster())
            GTEST_SKIP() << noPostgresCluster("the multi-instance tests");
        if (!Nginx::available())
            GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";
        m_folder.emplace("vessaro-multi");
        m_postgres.emplace("multi");
        m_database = m_postgres->url();
        m_keys = { addKey(VESSARO_SERVER_PATH, m_database), addKey(VESSARO_SERVER_PATH, m_database) };

        // Both instances start at once and migrate the same database. nginx's
        // socket listens first: its port is the instances' public URL.
        LoopbackListener nginxListener;
        const std::string publicUrl = "http://127.0.0.1:" + std::to_string(nginxListener.port());
        // The second start runs on this thread while the first runs on the helper. The lambda
        // borrows publicUrl and this, so the join must come before SetUp can return.
        std::thread other([&] { startInstance(publicUrl, 1); });
        startInstance(publicUrl, 0);
        other.join();
        // Checked before the ports are read below, since an instance that failed to start leaves
        // its optional empty.
        ASSERT_TRUE(m_instances[0] && m_instances[1]) << "see the logs in " << m_folder->path();
        m_nginx.emplace(m_folder->path() / "nginx",
            std::vector<int> { m_instances[0]->port(), m_instances[1]->port() }, std::move(nginxListener));
        m_base = "http://127.0.0.1:" + std::to_string(m_nginx->port());
    }

    // Stops things in order of dependence: the proxy, then the servers it forwards to, then the
    // database the servers use. A non-zero exit status from a server fails the test.
    void TearDown() override
    {
        m_nginx.reset();
        for (auto &instance : m_instances) {
            if (instance) {
                EXPECT_EQ(instance->stop(), 0) << "an instance did not stop cleanly";
            }
            instance.reset();
        }
        m_postgres.reset();
    }

    // Exceptions must not leave this function: one escaping the helper thread, or the main thread
    // while the helper is unjoined, would end the whole test program. A failure leaves the
    // optional empty for SetUp to report. The two calls write different array elements, so they
    // need no lock.
    void startInstance(const std::string &publicUrl, int index)
    {
        try {
            m_instances[index].emplace(VESSARO_SERVER_PATH,
                std::vector<std::string> {
                    "--database", m_database, "--public-url", publicUrl, "--threads", "1" },
                m_folder->path() / ("server" + std::to_string(index) + ".log"));
        } catch (const std::exception &) {
        }
    }

    // The long URL is encoded because its own '?' and '=' would otherwise mix with this request's
    // query.
    static std::string shortenTarget(const std::string &key, const std::string &longUrl)
    {
        return "/short_url/shorten.json?source=" + key + "&url_long=" + percentEncode(longUrl);
    }

    // The short URL redirects to longUrl through nginx and through each instance.
    void expectRedirects(const std::string &shortUrl, const std::string &longUrl)
    {
        // The short URL names nginx's address, so the bare code is taken out and asked for at all
        // three ports. An instance must therefore also resolve codes that the other one created.
        const std::string code = codeOf(shortUrl);
        for (const int port : { m_nginx->port(), m_instances[0]->port(), m_instances[1]->port() }) {
            HttpClient client(static_cast<unsigned short>(port));
            const HttpResult reply = client.tryGet("/" + code);
            EXPECT_EQ(reply.status, 302) << port << "/" << code << " " << reply.error;
            EXPECT_EQ(reply.header("location"), longUrl) << port << "/" << code;
        }
    }

    std::optional<TempDir> m_folder;
    std::optional<PostgresDatabase> m_postgres;
    std::string m_database;
    std::vector<std::string> m_keys;
    std::optional<ServerProcess> m_instances[2];
    std::optional<Nginx> m_nginx;
    std::string m_base;
};

TEST_F(MultiInstanceTest, FourClientsShorteningOverlappingListsGetOneCodePerKeyAndUrl)
{
    // Client t sends URLs [50t, 50t + 150), half of them in reverse order, with
    // key t % 2: each list overlaps its neighbours', for its own key and the other.
    constexpr int kClients = 4;
    constexpr int kPerClient = 150;
    struct Answer
    {
        std::string key;
        std::string longUrl;
        std::string shortUrl;
        long status;
        std::string error;
    };
    // Sized before the threads start, so the outer vector does not move and client t appends to
    // answers[t] without a lock. The checks wait until the joins are done.
    std::vector<std::vector<Answer>> answers(kClients);
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            HttpClient client(static_cast<unsigned short>(m_nginx->port()));
            const std::string &key = m_keys[t % 2];
            for (int i = 0; i < kPerClient; ++i) {
                // Clients 2 and 3 count down: for t = 2, n runs from 249 to 100. Client 0 has the
                // same key and reaches 100 to 149 in its last fifty requests, just when client 2
                // does from the other end, so both may ask for a new URL at nearly the same time.
                const int n = 50 * t + (t >= 2 ? kPerClient - 1 - i : i);
                const std::string longUrl = "http://multi.example/page/" + std::to_string(n) + "?from=test";
                const HttpResult reply = client.tryGet(shortenTarget(key, longUrl));
                answers[t].push_back({ key, longUrl, shortUrlOf(reply.body), reply.status, reply.error });
            }
        });
    }
    for (auto &client : clients)
        client.join();

    std::map<std::pair<std::string, std::string>, std::string> codes;
    int failed = 0;
    for (const auto &list : answers) {
        for (const auto &answer : list) {
            if (answer.status != 200 || answer.shortUrl.empty()) {
                ++failed;
                ADD_FAILURE() << answer.longUrl << ": " << answer.status << " " << answer.error;
                continue;
            }
            // emplace keeps an existing entry, so "it" points to the first short URL seen for this
            // pair and later answers are compared with that one.
            auto [it, inserted] = codes.emplace(std::make_pair(answer.key, answer.longUrl), answer.shortUrl);
            EXPECT_EQ(it->second, answer.shortUrl) << answer.longUrl << " got two short URLs for one key";
        }
    }
    // The counts below hold only if no request failed, so the test stops here otherwise.
    ASSERT_EQ(failed, 0);
    // URLs 0..299 for key 0 cover [0, 150) and [100, 250); for key 1, [50, 200) and [150, 300).
    EXPECT_EQ(codes.size(), 2u * 250u);
    // Codes must differ between keys too: page 100 is sent with both keys and has to get two short
    // URLs.
    std::set<std::string> distinct;
    for (const auto &[keyAndUrl, shortUrl] : codes) {
        distinct.insert(shortUrl);
        EXPECT_EQ(shortUrl.rfind(m_base + "/", 0), 0u) << shortUrl;
    }
    EXPECT_EQ(distinct.size(), codes.size()) << "two URLs share a code";

    for (const auto &[keyAndUrl, shortUrl] : codes)
        expectRedirects(shortUrl, keyAndUrl.second);

    // Round robin: both instances shortened.
    for (int index = 0; index < 2; ++index) {
        std::ifstream log(m_folder->path() / ("server" + std::to_string(index) + ".log"));
        // The clients sent 600 requests, 300 for each instance in an even split, so a bound of 100
        // tolerates some imbalance. A matching line adds one.
        int shortens = 0;
        for (std::string line; std::getline(log, line);)
            shortens += line.find("route=shorten") != std::string::npos;
        EXPECT_GT(shortens, 100) << "instance " << index;
    }
}

TEST_F(MultiInstanceTest, CommandLineConverterGetsShortUrlsThatRedirect)
{
    std::vector<std::string> longUrls;
    std::string input;
    for (int i = 0; i < 200; ++i) {
        longUrls.push_back(
            "http://cli.example/item/" + std::to_string(i % 150) + "?n=" + std::to_string(i % 150));
        input += longUrls.back() + (i % 2 ? "\r\n" : "\n");
    }
    const std::string apiHost = "127.0.0.1:" + std::to_string(m_nginx->port());
    const ProcessResult converted
        = runProcess({ VESSARO_CLI_PATH, "--api-host", apiHost, "--app-key", m_keys[0] }, input, {}, 120s);
    ASSERT_EQ(converted.exit_code, 0) << converted.err;

    std::vector<std::string> shortUrls;
    std::istringstream lines(converted.out);
    for (std::string line; std::getline(lines, line);)
        shortUrls.push_back(line);
    // Output is matched to input by position, so the line counts must agree before indexing.
    ASSERT_EQ(shortUrls.size(), longUrls.size());
    for (std::size_t i = 0; i < longUrls.size(); ++i) {
        EXPECT_EQ(shortUrls[i], shortUrls[i % 150]) << "a repeated line got another short URL";
        expectRedirects(shortUrls[i], longUrls[i]);
    }
}

} // namespace
} // namespace vessaro::test
