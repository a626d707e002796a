// Whatever the store throws, the request in hand gets an answer and the
// server goes on; a database file taken away under the server is never
// written to in silence.

#include "api/keys.h"
#include "api/service.h"
#include "http/http_server.h"
#include "http_client.h"
#include "process.h"
#include "server.h"
#include "store/sqlite/sqlite_store.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <thread>

namespace vessaro::server {
namespace {

using test::HttpClient;
using test::HttpResult;
using test::percentEncode;
namespace json = boost::json;

// Seeds the test key's digest and is handed to the server as its secret too. The two must be
// equal, or the server computes another digest and never finds the key.
const std::string kSecret(32, 'f');

// caseName() indexes its list of names by these values, so a new kind needs a name at the same
// position there and a case in maybeFail().
enum class Failure { Unavailable, Error, OutOfMemory, NotAnException };

// A real SQLite store that throws from one of its methods on command.
class FailingStore : public Store
{
public:
    explicit FailingStore(std::unique_ptr<Store> real)
        : m_real(std::move(real))
    {
    }

    // Arms one method at a time: a second call replaces the first, and the failure repeats on
    // every call of that method until heal(). The lock is needed because the server's threads read
    // both fields while the test's thread sets them.
    void failIn(std::string method, Failure failure)
    {
        std::lock_guard lock(m_mutex);
        m_method = std::move(method);
        m_failure = failure;
    }
    void heal() { failIn("", Failure::Error); }

    // Forwarded without maybeFail(), like schemaVersion() and the key administration methods
    // below: naming one of these in failIn() has no effect.
    void migrate(const DigestRewrap &rewrap) override { m_real->migrate(rewrap); }
    int schemaVersion() override { return m_real->schemaVersion(); }
    std::vector<std::string> shortenBatch(
        const std::vector<ShortenItem> &items, CodeSource &codes, const Actor *by) override
    {
        // The check comes before the real call, so a failed shorten leaves no row behind in the
        // database.
        maybeFail("shortenBatch");
        return m_real->shortenBatch(items, codes, by);
    }
    std::optional<std::string> resolve(std::string_view code) override
    {
        maybeFail("resolve");
        return m_real->resolve(code);
    }
    OwnLinkResult addOwnLink(const OwnLinkItem &item, CodeSource &codes, const Actor *by) override
    {
        maybeFail("addOwnLink");
        return m_real->addOwnLink(item, codes, by);
    }
    std::optional<EndingLink> endingLink(std::string_view code) override
    {
        maybeFail("endingLink");
        return m_real->endingLink(code);
    }
    std::optional<Link> link(std::int64_t key_id, std::string_view code) override
    {
        maybeFail("link");
        return m_real->link(key_id, code);
    }
    void addVisits(const std::vector<VisitDelta> &visits) override
    {
        // Throws before anything is added, so the same visits can be offered again later without
        // being counted twice.
        maybeFail("addVisits");
        m_real->addVisits(visits);
    }
    bool healthy() override
    {
        maybeFail("healthy");
        return m_real->healthy();
    }
    KeyRecord addKey(
        std::string_view digest, std::string_view last_two, std::string_view label, const Actor *by) override
    {
        return m_real->addKey(digest, last_two, label, by);
    }
    std::optional<KeyRecord> findKey(std::string_view digest) override
    {
        maybeFail("findKey");
        return m_real->findKey(digest);
    }
    std::vector<KeyRecord> listKeys() override { return m_real->listKeys(); }
    bool revokeKey(std::int64_t id, const Actor *by) override { return m_real->revokeKey(id, by); }
    bool setKeyRate(
        std::int64_t id, std::optional<double> rate, std::optional<double> burst, const Actor *by) override
    {
        return m_real->setKeyRate(id, rate, burst, by);
    }
    std::uint64_t changesVersion() override { return m_real->changesVersion(); }

private:
    // Compares the whole name, so a misspelt one in failIn() never throws and shows only as a
    // failed expectation in the test. The throw happens under the lock, which the guard releases
    // as the stack unwinds.
    void maybeFail(const char *method)
    {
        std::lock_guard lock(m_mutex);
        if (m_method != method)
            return;
        switch (m_failure) {
        case Failure::Unavailable:
            // The one kind the tests expect as 503 with error 60; the other three must come out as
            // 500 with error 62.
            throw StoreUnavailable("the disk went away");
        case Failure::Error:
            throw std::runtime_error("database disk image is malformed");
        case Failure::OutOfMemory:
            throw std::bad_alloc();
        case Failure::NotAnException:
            // An int does not derive from std::exception, so only a catch (...) stops it; a
            // handler for std::exception alone would let it through.
            throw 42;
        }
    }

    std::unique_ptr<Store> m_real;
    std::mutex m_mutex;
    // This and m_failure are guarded by m_mutex and change together, so a call never sees a new
    // method name with the old failure.
    std::string m_method;
    Failure m_failure = Failure::Error;
};

// A served store on a fresh SQLite file with one key; redirects always ask the store.
class Served
{
public:
    using Wrap = std::function<std::unique_ptr<Store>(std::unique_ptr<Store>)>;
    // An empty path means a new file in this object's own directory. A given path may already hold
    // a database: its links stay, and another key is added. wrap receives the opened store and
    // returns the one the server will own.
    explicit Served(std::filesystem::path database = {}, const Wrap &wrap = {})
        : m_database(database.empty() ? m_dir.path() / "links.db" : std::move(database))
    {
        auto real = openSqliteStore(m_database.string());
        // The tables must exist before the key is added, and both steps run on the real store
        // before it is wrapped, so an injected failure cannot disturb the setup.
        real->migrate();
        key = newKey();
        real->addKey(keyDigest(kSecret, key), key.substr(8), "test");
        std::unique_ptr<Store> store = wrap ? wrap(std::move(real)) : std::move(real);
        m_errors = std::fopen((m_dir.path() / "errors.log").c_str(), "w");
        // Line buffering lets errors() read each finished line through its own stream while the
        // server still has the log open.
        std::setvbuf(m_errors, nullptr, _IOLBF, 0);
        ServeSettings settings;
        settings.service.access_log = nullptr;
        settings.service.error_log = m_errors;
        // With no key kept between requests and no cached links, each request reaches findKey() or
        // resolve(). A cached answer would hide the failure the test has armed.
        settings.service.key_cache_ttl = std::chrono::milliseconds(0);
        settings.service.cache_entries = 0;
        settings.service.public_url = "http://127.0.0.1:0";
        settings.http.port = 0;
        settings.http.threads = 2;
        // The store moves into the server here, so a test that needs the wrapper later has to keep
        // a plain pointer to it from within wrap.
        m_server = std::make_unique<Server>(settings, OpenedDatabase { std::move(store), nullptr, kSecret });
        m_server->start();
    }
    ~Served() { stop(); }
    // Can be called twice: the reset pointer marks the work as done, so the destructor does
    // nothing after an explicit stop. The log is closed last because the server writes to it until
    // it is gone.
    void stop()
    {
        if (!m_server)
            return;
        m_server->stop();
        m_server.reset();
        std::fclose(m_errors);
    }

    const std::filesystem::path &databasePath() const { return m_database; }
    // This and the two accessors below go through m_server, so they must not be called after
    // stop(). errors() reads the file by its path and still works then.
    unsigned short port() const { return m_server->port(); }
    Store &store() { return m_server->store(); }
    Service &service() { return m_server->service(); }
    std::string errors() const
    {
        std::ifstream in(m_dir.path() / "errors.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string shortenTarget(const std::string &url) const
    {
        // The long URL is encoded so that an & or ? of its own does not end the url_long parameter
        // early.
        return "/short_url/shorten.json?source=" + key + "&url_long=" + percentEncode(url);
    }
    // The code of a new link, or "" when the shorten was refused.
    std::string shorten(HttpClient &client, const std::string &url) const
    {
        const HttpResult r = client.get(shortenTarget(url));
        if (r.status != 200)
            return {};
        const std::string shortUrl(json::parse(r.body).at("url_short").as_string());
        return shortUrl.substr(shortUrl.size() - 7);
    }

    std::string key;

private:
    // Declared before m_database, whose initialiser uses its path. It is also destroyed after the
    // other members, so the directory outlasts the server and the log.
    test::TempDir m_dir;
    std::filesystem::path m_database;
    std::FILE *m_errors = nullptr;
    std::unique_ptr<Server> m_server;
};

// For error replies only: at() throws when the body has no error.code, which ends the test as a
// failure.
int errorNumber(const HttpResult &r)
{
    return int(json::parse(r.body).at("error").at("code").as_int64());
}

// The metrics are served on the admin listener; this test has the service only.
std::string storeErrorsLine(const Service &service)
{
    // The leading newline skips the comment lines that also name the metric, and the trailing
    // space skips longer names that begin alike. From "\nvessaro_store_errors_total 1\n" the
    // result is "vessaro_store_errors_total 1", without either newline.
    const std::string metrics = service.metricsText();
    const auto at = metrics.find("\nvessaro_store_errors_total ");
    return at == std::string::npos ? "" : metrics.substr(at + 1, metrics.find('\n', at + 1) - at - 1);
}

struct RouteCase
{
    // Names the case and also picks the request in the test body; a route not listed there sends
    // the shorten request.
    const char *route;
    const char *method; // the store method that fails
};

std::string caseName(const ::testing::TestParamInfo<std::tuple<RouteCase, Failure>> &info)
{
    static const char *kinds[] = { "unavailable", "error", "out_of_memory", "not_an_exception" };
    return std::string(std::get<0>(info.param).route) + "_" + kinds[int(std::get<1>(info.param))];
}

class StoreFailureTable : public ::testing::TestWithParam<std::tuple<RouteCase, Failure>>
{
};

// Six routes by four kinds of failure give 24 cases, named like "redirect_out_of_memory".
INSTANTIATE_TEST_SUITE_P(Api, StoreFailureTable,
    ::testing::Combine(
        ::testing::Values(RouteCase { "shorten", "shortenBatch" }, RouteCase { "key_lookup", "findKey" },
            RouteCase { "redirect", "resolve" }, RouteCase { "link_info", "link" },
            RouteCase { "healthz", "healthy" }, RouteCase { "visit_flush", "addVisits" }),
        ::testing::Values(
            Failure::Unavailable, Failure::Error, Failure::OutOfMemory, Failure::NotAnException)),
    caseName);

TEST_P(StoreFailureTable, AnswersThatRequestAndGoesOn)
{
    const auto [route, failure] = GetParam();
    // Not owned: it points into the store the server holds, so it is valid only as long as served
    // is running.
    FailingStore *failing = nullptr;
    Served served({}, [&](std::unique_ptr<Store> real) {
        auto wrapped = std::make_unique<FailingStore>(std::move(real));
        failing = wrapped.get();
        return wrapped;
    });
    HttpClient client(served.port());
    // Made before the failure is armed, since the redirect, link and visit cases need a link that
    // exists.
    const std::string code = served.shorten(client, "http://fail.example/made");
    ASSERT_FALSE(code.empty());
    const std::string name = route.route;
    // Serves both the shorten and the key_lookup case: one request looks up the key and then
    // stores the link, and the armed method decides which step fails.
    std::string target = served.shortenTarget("http://fail.example/new");
    if (name == "redirect" || name == "visit_flush")
        target = "/" + code;
    else if (name == "link_info")
        target = "/api/links/" + code + "?source=" + served.key;
    else if (name == "healthz")
        target = "/healthz";

    failing->failIn(route.method, failure);
    const HttpResult r = client.get(target);
    if (name == "visit_flush") {
        EXPECT_EQ(r.status, 302) << "a redirect does not wait for the write";
        // The failed write is reported by the return value, not by an exception, and the count of
        // 1 below shows that the visit was neither lost nor doubled.
        EXPECT_FALSE(served.service().visits().flush());
        EXPECT_EQ(served.service().visits().pending(code).count, 1) << "the visit is kept for the next try";
    } else {
        const bool unavailable = failure == Failure::Unavailable;
        EXPECT_EQ(r.status, unavailable ? 503 : 500) << r.body;
        EXPECT_EQ(errorNumber(r), unavailable ? 60 : 62) << r.body;
        EXPECT_EQ(r.body.find("fail.example"), std::string::npos);
    }
    // The counter's own thread may have met the failure too.
    const std::string counted = storeErrorsLine(served.service());
    // A background flush can fail beside the explicit one, so here the total only has to be above
    // zero. The other routes make one failing call, and the total must be exactly 1.
    if (name == "visit_flush")
        EXPECT_TRUE(counted.starts_with("vessaro_store_errors_total ") && !counted.ends_with(" 0"))
            << counted;
    else
        EXPECT_EQ(counted, "vessaro_store_errors_total 1");
    EXPECT_NE(served.errors().find("event=store_failed"), std::string::npos);
    // The failure is logged, but neither the caller's key nor the long URL may appear in the log.
    EXPECT_EQ(served.errors().find(served.key), std::string::npos);
    EXPECT_EQ(served.errors().find("fail.example"), std::string::npos);

    // The same connection is used again, for a link made before the failure and for a new one, so
    // both reading and writing are seen to recover.
    failing->heal();
    EXPECT_EQ(client.get("/" + code).status, 302) << "the server goes on";
    EXPECT_FALSE(served.shorten(client, "http://fail.example/after").empty());
}

TEST(StoreFailure, ADamagedPageUnderARedirectIsA500AndTheServerGoesOn)
{
    test::TempDir dir;
    const std::filesystem::path path = dir.path() / "links.db";
    std::string code;
    {
        Served first(path);
        HttpClient client(first.port());
        code = first.shorten(client, "http://damaged.example/");
        ASSERT_FALSE(code.empty());
    }
    // Everything into the main file, then the page of the links table overwritten.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // A page still in the write-ahead log would be read from there, and the damage to the main
    // file would go unnoticed.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'links'", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const int page = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // Page 1 holds the file header and the schema; overwriting it would keep the database from
    // opening at all, which is another failure than the one tested.
    ASSERT_GT(page, 1);
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // SQLite numbers pages from 1, so page 5 begins at byte 16384. The 4096 must equal the
        // database's page size, or the garbage lands elsewhere.
        file.seekp(std::streamoff(page - 1) * 4096);
        // 0xff is no valid b-tree page type, so SQLite reports corruption instead of finding an
        // empty table.
        const std::string garbage(4096, '\xff');
        file.write(garbage.data(), std::streamsize(garbage.size()));
    }

    Served served(path);
    HttpClient client(served.port());
    const HttpResult r = client.get("/" + code);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(errorNumber(r), 62);
    EXPECT_NE(served.errors().find("event=store_failed route=redirect"), std::string::npos)
        << served.errors();
    // The links' only page is the damaged one: every lookup fails alike.
    EXPECT_EQ(client.get("/zzzzzzz").status, 500) << "the server goes on";
    EXPECT_EQ(client.get("/healthz").status, 200);
}

// takenName() indexes its names by these values, so the order must be the same in both.
enum class Taken { Deleted, Replaced, Truncated };

class FileTakenAway : public ::testing::TestWithParam<Taken>
{
};

std::string takenName(const ::testing::TestParamInfo<Taken> &info)
{
    static const char *names[] = { "deleted", "replaced", "truncated" };
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(
    Api, FileTakenAway, ::testing::Values(Taken::Deleted, Taken::Replaced, Taken::Truncated), takenName);

// A writer thread shortens links until the file is taken away and a request is refused. From then
// on every answer must be 503, and each link that got a 200 must be found once the file is back,
// first by the running server and then by a newly opened store.
TEST_P(FileTakenAway, Gets503UntilItIsBackAndNoConfirmedLinkIsLost)
{
    test::TempDir dir;
    const std::filesystem::path path = dir.path() / "links.db";
    // Becomes a hard link, not a copy: removing or replacing links.db leaves the original file
    // reachable here, with whatever the server still writes to it.
    const std::filesystem::path kept = dir.path() / "kept.db";
    // Touched only by the writer until it is joined; the main thread follows progress through the
    // atomic confirmedCount.
    std::set<std::string> confirmed;
    std::string key;
    {
        Served served(path);
        key = served.key;
        // The same file under a second name, to put back afterwards.
        ASSERT_EQ(::link(path.c_str(), kept.c_str()), 0);
        // A redirect before: the network thread keeps its own read connection.
        HttpClient reader(served.port());
        const std::string before = served.shorten(reader, "http://taken.example/before");
        ASSERT_FALSE(before.empty());
        ASSERT_EQ(reader.get("/" + before).status, 302);

        // Shortens go on while the file is taken away.
        std::atomic<bool> refused { false };
        std::atomic<std::size_t> confirmedCount { 0 };
        std::atomic<bool> done { false };
        std::thread writer([&] {
            HttpClient client(served.port());
            for (int i = 0; i < 5000 && !done; ++i) {
                const std::string code = served.shorten(client, "http://taken.example/" + std::to_string(i));
                if (code.empty())
                    refused = true;
                else if (!refused)
                    confirmedCount = (confirmed.insert(code), confirmed.size());
                else
                    ADD_FAILURE() << "a 200 after a refusal: " << code;
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Waits for 20 confirmed links so that the file goes while writes are under way; the
        // deadline keeps a stuck writer from hanging the test.
        while (confirmedCount < 20 && !refused && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        switch (GetParam()) {
        case Taken::Deleted:
            std::filesystem::remove(path);
            break;
        case Taken::Replaced:
            // Copied under another name first, then renamed over the path, so the path always
            // names a complete file, only no longer the one the server opened.
            std::filesystem::copy_file(kept, dir.path() / "copy.db");
            std::filesystem::rename(dir.path() / "copy.db", path);
            break;
        case Taken::Truncated:
            // Both names share one file, so this empties kept.db as well.
            std::filesystem::resize_file(path, 0);
            break;
        }
        // Gives the writer up to ten seconds, 1000 waits of 10 ms, to meet its first refusal.
        for (int i = 0; i < 1000 && !refused; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        done = true;
        // Joined before the assertion: ASSERT_TRUE returns from the test on failure, and
        // destroying a thread that is still joinable ends the whole program.
        writer.join();
        ASSERT_TRUE(refused) << "shortens went on into a file no restart finds";

        HttpClient client(served.port());
        const HttpResult r = client.get(served.shortenTarget("http://taken.example/after"));
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(errorNumber(r), 60);
        EXPECT_EQ(client.get("/healthz").status, 503);
        // The open read connection could still reach the old file's pages, so a redirect has to
        // notice the change as well as a write does.
        EXPECT_EQ(client.get("/" + before).status, 503) << "a redirect read on from a file no restart finds";
        if (GetParam() == Taken::Truncated)
            return; // nothing to put back: the point was that nothing more was confirmed

        // Put back while the server runs: it serves again, every link that got 200 included.
        // A commit that failed meanwhile keeps /healthz at 503 until one succeeds.
        std::filesystem::rename(kept, path);
        EXPECT_EQ(client.get("/" + before).status, 302);
        // Must come before the /healthz check, because this is the successful commit that ends the
        // 503 there.
        EXPECT_FALSE(served.shorten(client, "http://taken.example/back").empty());
        EXPECT_EQ(client.get("/healthz").status, 200);
        for (const std::string &code : confirmed)
            EXPECT_EQ(client.get("/" + code).status, 302) << code << " got 200 and is not served";
    }

    // And under a new server.
    auto store = openSqliteStore(path.string());
    // Without this check the loop below would pass on an empty set and prove nothing.
    ASSERT_FALSE(confirmed.empty());
    for (const std::string &code : confirmed)
        EXPECT_TRUE(store->resolve(code)) << code << " got 200 and is lost";
}

} // namespace
} // namespace vessaro::server
