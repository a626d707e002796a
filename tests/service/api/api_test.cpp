// The API of vessaro-server, served on 127.0.0.1 by the real network code and
// a real SQLite file, asked by a real HTTP client.

#include "api/codes.h"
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

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace vessaro::server {
namespace {

using test::HttpClient;
using test::HttpResult;
using test::percentEncode;
namespace json = boost::json;

std::string readAll(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const std::string kSecret(32, 's');

// A running service on a fresh database, with one valid and one revoked key.
class Running
{
public:
    // publicUrl: the base of the short URLs when not the listening address.
    explicit Running(ServiceConfig config = {}, std::string publicUrl = {}, HttpServerOptions options = {})
    {
        auto store = openSqliteStore((m_dir.path() / "links.db").string());
        store->migrate();
        key = newKey();
        store->addKey(keyDigest(kSecret, key), key.substr(8), "test");
        revokedKey = newKey();
        const KeyRecord revoked = store->addKey(keyDigest(kSecret, revokedKey), revokedKey.substr(8), "old");
        store->revokeKey(revoked.id);
        m_log = std::fopen((m_dir.path() / "access.log").c_str(), "w");
        std::setvbuf(m_log, nullptr, _IOLBF, 0);
        ServeSettings settings;
        settings.service = config;
        settings.service.access_log = m_log;
        settings.service.key_cache_ttl = std::chrono::milliseconds(0);
        settings.service.public_url = publicUrl.empty() ? "http://127.0.0.1:0" : publicUrl;
        settings.http = options;
        settings.http.port = 0;
        settings.http.threads = 2;
        m_server = std::make_unique<Server>(settings, OpenedDatabase { std::move(store), nullptr, kSecret });
        m_server->start();
    }
    ~Running()
    {
        m_server->stop();
        std::fclose(m_log);
    }

    unsigned short port() const { return m_server->port(); }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_server->port()); }
    std::string log() const
    {
        m_server->service().flushAccessLog();
        return readAll(m_dir.path() / "access.log");
    }
    std::filesystem::path databasePath() const { return m_dir.path() / "links.db"; }
    Store &store() { return m_server->store(); }
    Service &service() { return m_server->service(); }

    static std::string shortenTarget(const std::string &key, const std::string &longUrl)
    {
        return "/short_url/shorten.json?source=" + key + "&url_long=" + percentEncode(longUrl);
    }

    std::string key;
    std::string revokedKey;

private:
    test::TempDir m_dir;
    std::FILE *m_log = nullptr;
    std::unique_ptr<Server> m_server;
};

// Checks the shape every error reply has, and returns its number.
int errorCode(const HttpResult &r)
{
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body.find("url_short"), std::string::npos) << r.body;
    const json::value v = json::parse(r.body);
    const json::object &outer = v.as_object();
    EXPECT_EQ(outer.size(), 1u) << r.body;
    const json::object &error = outer.at("error").as_object();
    EXPECT_EQ(error.size(), 2u) << r.body;
    EXPECT_FALSE(error.at("message").as_string().empty());
    return int(error.at("code").as_int64());
}

// The text the desktop client cuts out of a reply.
std::string cutShortUrl(std::string body)
{
    std::erase(body, '"');
    const auto open = body.find("{url_short:");
    const auto close = body.find(",url_long:");
    if (open == std::string::npos || close == std::string::npos || close < open)
        return {};
    return body.substr(open + 11, close - open - 11);
}

struct UrlCase
{
    const char *name;
    std::string url_long; // as the user typed it ("<own>" stands for this service's host:port)
    int status;
    std::string stored_or_code; // the stored URL for 200, the error number for others
};

std::ostream &operator<<(std::ostream &out, const UrlCase &c)
{
    return out << c.name;
}

class LongUrlTable : public ::testing::TestWithParam<UrlCase>
{
};

const std::string kLongest = "http://example.com/" + std::string(4096 - 19, 'a');

INSTANTIATE_TEST_SUITE_P(Api, LongUrlTable,
    ::testing::Values(
        UrlCase { "plain", "http://example.com/a?b=c&d=e#f", 200, "http://example.com/a?b=c&d=e#f" },
        UrlCase { "https", "https://example.com/", 200, "https://example.com/" },
        UrlCase { "scheme_and_host_lower_cased", "HTTP://WWW.Example.COM/Path", 200,
            "http://www.example.com/Path" },
        UrlCase { "white_space_around_trimmed", " \t http://example.com/x\r\n", 200, "http://example.com/x" },
        UrlCase {
            "idn_host_to_punycode", "http://\xe4\xb8\xad\xe6\x96\x87.com/", 200, "http://xn--fiq228c.com/" },
        UrlCase { "non_ascii_path_percent_encoded", "http://example.com/\xe8\xb7\xaf?q=\xe4\xb8\xad", 200,
            "http://example.com/%E8%B7%AF?q=%E4%B8%AD" },
        UrlCase { "already_encoded_kept", "http://example.com/%E8%B7%AF?q=a%20b", 200,
            "http://example.com/%E8%B7%AF?q=a%20b" },
        UrlCase { "plus_stays_plus", "http://example.com/?q=a+b", 200, "http://example.com/?q=a+b" },
        UrlCase { "port_kept", "http://example.com:8081/", 200, "http://example.com:8081/" },
        UrlCase { "exactly_4096_bytes", kLongest, 200, kLongest }, UrlCase { "empty", "", 400, "10" },
        UrlCase { "only_white_space", " \r\n", 400, "10" },
        UrlCase { "javascript", "javascript:alert(1)", 400, "11" },
        UrlCase { "data", "data:text/html,<b>hi</b>", 400, "11" },
        UrlCase { "ftp", "ftp://example.com/file", 400, "11" },
        UrlCase { "no_scheme", "example.com/page", 400, "11" },
        // Read as a browser reads them (the URL Standard): these were refused
        // or stored in another form before.
        UrlCase { "three_slashes", "http:///path", 200, "http://path/" },
        UrlCase { "no_slashes", "http:path", 200, "http://path/" },
        UrlCase {
            "space_inside_encoded", "http://example.com/a b?c d", 200, "http://example.com/a%20b?c%20d" },
        UrlCase { "stray_percent_kept", "https://shop.example/sale?discount=50%", 200,
            "https://shop.example/sale?discount=50%" },
        UrlCase { "broken_percent_kept", "http://example.com/%zz", 200, "http://example.com/%zz" },
        // Kept by the URL Standard, so escaped in the reply's JSON.
        UrlCase { "backslash_in_query_kept", "http://example.com/?a=\\b", 200, "http://example.com/?a=\\b" },
        UrlCase { "brackets_in_query", "https://shop.example/list?filter[color]=red&ids[]=1", 200,
            "https://shop.example/list?filter[color]=red&ids[]=1" },
        UrlCase {
            "hash_in_fragment", "https://app.example/#/docs#linux", 200, "https://app.example/#/docs#linux" },
        UrlCase { "backslash_is_slash", "http://h.test/back\\slash\\x", 200, "http://h.test/back/slash/x" },
        UrlCase { "default_port_dropped", "https://h.test:443/x", 200, "https://h.test/x" },
        UrlCase { "dot_segments_resolved", "https://h.test/y/../%2e/x", 200, "https://h.test/x" },
        UrlCase { "ipv4_number_forms", "http://0xC0.0250.1:8/x", 200, "http://192.168.0.1:8/x" },
        UrlCase { "no_host", "http://?q", 400, "12" },
        UrlCase { "user_and_password", "http://user:pass@example.com/", 400, "15" },
        UrlCase { "user_only", "http://user@example.com/", 400, "15" },
        UrlCase { "cr_lf_inside", "http://example.com/a\r\nSet-Cookie: x=1", 400, "14" },
        UrlCase { "tab_inside", "http://example.com/a\tb", 400, "14" },
        UrlCase { "nul_inside", std::string("http://example.com/a\0b", 22), 400, "14" },
        UrlCase { "4097_bytes", kLongest + "a", 400, "13" },
        UrlCase { "4097_bytes_once_encoded", "http://example.com/" + std::string(4096 - 19 - 2, 'a') + "\"",
            400, "13" },
        UrlCase { "own_host", "http://<own>/abcdefg", 400, "16" },
        UrlCase { "own_host_other_case_and_port", "HTTPS://127.0.0.1:9/x", 400, "16" },
        UrlCase { "own_host_hex_and_short", "http://0x7f.1:<port>/abcdefg", 400, "16" },
        UrlCase { "own_host_two_parts", "http://127.1:<port>/abcdefg", 400, "16" },
        UrlCase { "own_host_one_number", "http://2130706433:<port>/abcdefg", 400, "16" },
        UrlCase { "own_host_octal", "http://017700000001:<port>/abcdefg", 400, "16" },
        UrlCase { "bad_idn_host", "http://\xe2\x98\x83\xe2\x80\x8d.com/", 400, "17" },
        UrlCase { "forbidden_host_character", "http://exam<ple.com/", 400, "17" },
        UrlCase { "port_out_of_range", "http://example.com:65536/", 400, "18" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(LongUrlTable, AnswersAsTheTableSays)
{
    Running server;
    const UrlCase &c = GetParam();
    std::string url = c.url_long;
    if (const auto own = url.find("<own>"); own != std::string::npos)
        url.replace(own, 5, "127.0.0.1:" + std::to_string(server.port()));
    if (const auto port = url.find("<port>"); port != std::string::npos)
        url.replace(port, 6, std::to_string(server.port()));
    HttpClient client(server.port());
    const HttpResult r = client.get(Running::shortenTarget(server.key, url));
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
        EXPECT_EQ(std::to_string(errorCode(r)), c.stored_or_code);
        return;
    }
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    const json::object reply = json::parse(r.body).as_object();
    EXPECT_EQ(reply.at("url_long").as_string(), c.stored_or_code);
    // The member order and compact form the client's cutting relies on.
    const std::string shortUrl = cutShortUrl(r.body);
    EXPECT_TRUE(r.body.starts_with(R"({"url_short":")")) << r.body;
    ASSERT_EQ(shortUrl, std::string(reply.at("url_short").as_string()));
    ASSERT_TRUE(shortUrl.starts_with(server.baseUrl() + "/"));
    const std::string code = shortUrl.substr(server.baseUrl().size() + 1);
    EXPECT_TRUE(isCodeShape(code)) << code;

    const HttpResult redirect = client.get("/" + code);
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.header("location"), c.stored_or_code);
}

TEST(Api, RefusalsNameTheCharacterAndItsPosition)
{
    Running server;
    HttpClient client(server.port());
    const HttpResult r = client.get(Running::shortenTarget(server.key, "http://exam<ple.com/"));
    ASSERT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body).at("error").at("message").as_string(),
        "The long URL's host contains a forbidden character '<' at position 12.");
}

TEST(Api, OwnPublicHostInAnotherSpellingIsRefused)
{
    Running server({}, "https://s.example.com");
    HttpClient client(server.port());
    for (const char *url :
        { "https://S.EXAMPLE.COM./x", "http://s.example.com:8443/x", "https://s%2Eexample.com/x" }) {
        const HttpResult r = client.get(Running::shortenTarget(server.key, url));
        ASSERT_EQ(r.status, 400) << url << ": " << r.body;
        EXPECT_EQ(errorCode(r), 16) << url;
    }
    const HttpResult other = client.get(Running::shortenTarget(server.key, "https://t.example.com/x"));
    EXPECT_EQ(other.status, 200) << other.body;
}

TEST(Api, OneAddressInFourSpellingsGetsOneCode)
{
    Running server;
    HttpClient client(server.port());
    std::set<std::string> shortUrls;
    for (const char *url :
        { "https://h.test/x", "https://h.test:443/x", "https://h.test/./x", "https://h.test/y/../x" }) {
        const HttpResult r = client.get(Running::shortenTarget(server.key, url));
        ASSERT_EQ(r.status, 200) << url << ": " << r.body;
        shortUrls.insert(std::string(json::parse(r.body).at("url_short").as_string()));
    }
    EXPECT_EQ(shortUrls.size(), 1u);
}

TEST(Api, PlusInTheQueryIsAPlusNotASpace)
{
    Running server;
    HttpClient client(server.port());
    const HttpResult r
        = client.get("/short_url/shorten.json?source=" + server.key + "&url_long=http://example.com/?q=a+b");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body).at("url_long").as_string(), "http://example.com/?q=a+b");
}

TEST(Api, MissingUrlLongParameter)
{
    Running server;
    HttpClient client(server.port());
    const HttpResult r = client.get("/short_url/shorten.json?source=" + server.key);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorCode(r), 10);
}

struct KeyCase
{
    const char *name;
    std::string query; // "<revoked>" stands for the revoked key
    int code;
};

class KeyTable : public ::testing::TestWithParam<KeyCase>
{
};

INSTANTIATE_TEST_SUITE_P(Api, KeyTable,
    ::testing::Values(KeyCase { "missing", "url_long=http%3A%2F%2Fexample.com%2F", 20 },
        KeyCase { "empty", "source=&url_long=http%3A%2F%2Fexample.com%2F", 20 },
        KeyCase { "unknown", "source=0000000001&url_long=http%3A%2F%2Fe.com%2F", 21 },
        KeyCase { "not_ten_digits", "source=12345&url_long=http%3A%2F%2Fe.com%2F", 21 },
        KeyCase { "revoked", "source=<revoked>&url_long=http%3A%2F%2Fe.com%2F", 22 }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(KeyTable, IsRefusedWith403)
{
    Running server;
    std::string query = GetParam().query;
    if (const auto at = query.find("<revoked>"); at != std::string::npos)
        query.replace(at, 9, server.revokedKey);
    HttpClient client(server.port());
    const HttpResult r = client.get("/short_url/shorten.json?" + query);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errorCode(r), GetParam().code);
}

TEST(Api, SameKeyAndUrlGiveTheSameShortUrlAndTheStoreDoesNotGrow)
{
    Running server;
    const std::string otherKey = newKey();
    server.store().addKey(keyDigest(kSecret, otherKey), otherKey.substr(8), "other");
    HttpClient client(server.port());
    const std::string first = client.get(Running::shortenTarget(server.key, "http://example.com/same")).body;
    const std::string again = client.get(Running::shortenTarget(server.key, "http://example.com/same")).body;
    const std::string sameNormalised
        = client.get(Running::shortenTarget(server.key, "  HTTP://EXAMPLE.com/same\r\n")).body;
    const std::string otherUrl
        = client.get(Running::shortenTarget(server.key, "http://example.com/other")).body;
    const std::string otherKeysCode
        = client.get(Running::shortenTarget(otherKey, "http://example.com/same")).body;
    ASSERT_FALSE(cutShortUrl(first).empty()) << first;
    EXPECT_EQ(again, first);
    EXPECT_EQ(sameNormalised, first);
    EXPECT_NE(cutShortUrl(otherUrl), cutShortUrl(first));
    EXPECT_NE(cutShortUrl(otherKeysCode), cutShortUrl(first));

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(server.databasePath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt *count = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM links", -1, &count, nullptr);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 3);
    sqlite3_finalize(count);
    sqlite3_close(db);
}

TEST(Api, ConcurrentShortensOfOverlappingListsGiveOneCodePerUrl)
{
    Running server;
    constexpr int kClients = 16;
    constexpr int kUrls = 40;
    std::vector<std::map<std::string, std::string>> seen(kClients);
    std::vector<int> failures(kClients, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            HttpClient client(server.port());
            for (int i = 0; i < kUrls; ++i) {
                // Every client shortens the same list, each starting elsewhere in it.
                const std::string url = "http://example.com/page/" + std::to_string((i + c * 7) % kUrls);
                const HttpResult r = client.get(Running::shortenTarget(server.key, url));
                if (r.status != 200)
                    ++failures[c];
                seen[c][url] = cutShortUrl(r.body);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    std::set<std::string> codes;
    for (int c = 0; c < kClients; ++c) {
        EXPECT_EQ(failures[c], 0);
        EXPECT_EQ(seen[c], seen[0]);
        for (const auto &[url, shortUrl] : seen[c])
            codes.insert(shortUrl);
    }
    EXPECT_EQ(codes.size(), std::size_t(kUrls));
}

TEST(Api, RedirectsWithGetAndHeadAndKeepsBrowsersFromCaching)
{
    Running server;
    HttpClient client(server.port());
    const std::string shortUrl
        = cutShortUrl(client.get(Running::shortenTarget(server.key, "https://example.com/landing?a=1")).body);
    const std::string path = shortUrl.substr(server.baseUrl().size());
    for (const char *method : { "GET", "HEAD" }) {
        const HttpResult r = client.request(method, path);
        EXPECT_EQ(r.status, 302) << method;
        EXPECT_EQ(r.header("location"), "https://example.com/landing?a=1") << method;
        EXPECT_NE(r.header("cache-control").find("no-store"), std::string::npos) << method;
        EXPECT_TRUE(r.body.empty());
    }
}

// A real store whose lookups of one code wait at a gate: a lookup that takes
// long, as a PostgreSQL round trip may. The gate opens by itself after a
// while, so that a test that fails does not hang.
class GatedStore : public Store
{
public:
    explicit GatedStore(Store &inner)
        : m_inner(inner)
    {
    }
    void gate(std::string code)
    {
        std::lock_guard lock(m_mutex);
        m_gated = std::move(code);
    }
    bool waitUntilSomeoneWaits()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_waiting > 0; });
    }
    // False when the gate had already opened by itself.
    bool open()
    {
        std::lock_guard lock(m_mutex);
        const bool wasClosed = !m_open;
        m_open = true;
        m_changed.notify_all();
        return wasClosed;
    }

    std::optional<std::string> resolve(std::string_view code) override
    {
        std::unique_lock lock(m_mutex);
        if (code == m_gated) {
            ++m_waiting;
            m_changed.notify_all();
            if (!m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_open; }))
                m_open = true;
        }
        lock.unlock();
        return m_inner.resolve(code);
    }
    void migrate(const DigestRewrap &rewrap) override { m_inner.migrate(rewrap); }
    int schemaVersion() override { return m_inner.schemaVersion(); }
    std::vector<std::string> shortenBatch(
        const std::vector<ShortenItem> &items, CodeSource &codes, const Actor *by) override
    {
        return m_inner.shortenBatch(items, codes, by);
    }
    std::optional<Link> link(std::int64_t key_id, std::string_view code) override
    {
        return m_inner.link(key_id, code);
    }
    OwnLinkResult addOwnLink(const OwnLinkItem &item, CodeSource &codes, const Actor *by) override
    {
        return m_inner.addOwnLink(item, codes, by);
    }
    std::optional<EndingLink> endingLink(std::string_view code) override { return m_inner.endingLink(code); }
    void addVisits(const std::vector<VisitDelta> &visits) override { m_inner.addVisits(visits); }
    bool healthy() override { return m_inner.healthy(); }
    KeyRecord addKey(
        std::string_view digest, std::string_view last_two, std::string_view label, const Actor *by) override
    {
        return m_inner.addKey(digest, last_two, label, by);
    }
    std::optional<KeyRecord> findKey(std::string_view digest) override { return m_inner.findKey(digest); }
    std::vector<KeyRecord> listKeys() override { return m_inner.listKeys(); }
    bool revokeKey(std::int64_t id, const Actor *by) override { return m_inner.revokeKey(id, by); }
    bool setKeyRate(
        std::int64_t id, std::optional<double> rate, std::optional<double> burst, const Actor *by) override
    {
        return m_inner.setKeyRate(id, rate, burst, by);
    }
    std::uint64_t changesVersion() override { return m_inner.changesVersion(); }

private:
    Store &m_inner;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_gated;
    int m_waiting = 0;
    bool m_open = false;
};

TEST(Api, ALookupThatWaitsLeavesTheNetworkThreadServingCachedRedirects)
{
    test::TempDir dir;
    auto store = openSqliteStore((dir.path() / "links.db").string());
    store->migrate();
    const std::string key = newKey();
    const KeyRecord record = store->addKey(keyDigest(kSecret, key), key.substr(8), "test");
    auto gatedStore = std::make_unique<GatedStore>(*store);
    GatedStore &gated = *gatedStore;
    ServeSettings settings;
    settings.service.access_log = nullptr;
    settings.service.lookup_threads = 2;
    settings.service.public_url = "http://127.0.0.1:0";
    settings.http.port = 0;
    settings.http.threads = 1; // one network thread for every connection
    Server server(settings, OpenedDatabase { std::move(gatedStore), nullptr, kSecret });
    Service &service = server.service();
    server.start();

    // One code the service has in its cache (it made it), one only in the store.
    HttpClient client(server.port());
    const HttpResult shortened = client.get(Running::shortenTarget(key, "http://example.com/cached"));
    ASSERT_EQ(shortened.status, 200) << shortened.body;
    const std::string cachedCode = cutShortUrl(shortened.body).substr(service.publicUrl().size() + 1);
    const std::string url = "http://example.com/stored";
    RandomCodeSource codes;
    const std::string storedCode = store->shortenBatch({ { record.id, url, sha256(url) } }, codes)[0];
    gated.gate(storedCode);

    HttpResult slow;
    std::thread slowClient([&] {
        HttpClient other(server.port());
        slow = other.get("/" + storedCode);
    });
    ASSERT_TRUE(gated.waitUntilSomeoneWaits());
    const HttpResult cached = client.get("/" + cachedCode);
    const bool answeredWhileTheLookupWaited = gated.open();
    slowClient.join();
    EXPECT_EQ(cached.status, 302);
    EXPECT_EQ(cached.header("location"), "http://example.com/cached");
    EXPECT_TRUE(answeredWhileTheLookupWaited) << "the cached redirect waited for another connection's lookup";
    EXPECT_EQ(slow.status, 302);
    EXPECT_EQ(slow.header("location"), url);
    server.stop();
}

TEST(Api, RedirectStatusIsASetting)
{
    ServiceConfig config;
    config.redirect_status = 308;
    Running server(config);
    HttpClient client(server.port());
    const std::string shortUrl
        = cutShortUrl(client.get(Running::shortenTarget(server.key, "https://example.com/")).body);
    EXPECT_EQ(client.get(shortUrl.substr(server.baseUrl().size())).status, 308);
}

TEST(Api, UnknownCodeGivesAnHtmlPageAndUnknownPathAJsonError)
{
    Running server;
    HttpClient client(server.port());
    for (const char *path : { "/Zz9Zz9Z", "/short" }) {
        const HttpResult page = client.get(path);
        EXPECT_EQ(page.status, 404) << path;
        EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
        EXPECT_NE(page.body.find("<html"), std::string::npos);
    }
    for (const char *path : { "/", "/api/unknown/thing", "/short_url/other.json" }) {
        const HttpResult r = client.get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(errorCode(r), 30) << path;
    }
}

TEST(Api, OtherMethodsGet405WithTheMethodsThePathTakes)
{
    Running server;
    HttpClient client(server.port());
    struct Row
    {
        std::string method;
        std::string path;
        std::string allow;
    };
    for (const Row &row :
        std::vector<Row> { { "POST", Running::shortenTarget(server.key, "http://example.com/"), "GET" },
            { "HEAD", Running::shortenTarget(server.key, "http://example.com/"), "GET" },
            { "HEAD", "/api/links/AbCdEf1?source=" + server.key, "GET" },
            { "DELETE", "/AbCdEf1", "GET, HEAD" }, { "PUT", "/healthz", "GET, HEAD" },
            { "POST", "/metrics", "GET, HEAD" } }) {
        const HttpResult r = client.request(row.method, row.path);
        EXPECT_EQ(r.status, 405) << row.method << " " << row.path;
        EXPECT_EQ(r.header("allow"), row.allow) << row.method << " " << row.path;
        if (row.method != "HEAD") {
            EXPECT_EQ(errorCode(r), 40);
        }
    }
}

// The HTTP layer refuses a connection past its caps (tests/service/http/);
// the service words the refusal and counts it under its cap.
TEST(Api, ARefusedConnectionGets503WithError63AndIsCountedUnderItsCap)
{
    Running server;
    for (const auto &[why, limit] : { std::pair { ConnectionRefusal::TooManyInAll, "all" },
             std::pair { ConnectionRefusal::TooManyFromAddress, "address" } }) {
        const Response refused = server.service().refuse(why, "127.0.0.1");
        EXPECT_EQ(refused.result_int(), 503);
        EXPECT_FALSE(refused.keep_alive());
        EXPECT_NE(refused.body().find("\"code\":63"), std::string::npos) << refused.body();
        const std::string metrics = server.service().metricsText();
        EXPECT_NE(metrics.find("vessaro_connections_refused_total{limit=\"" + std::string(limit) + "\"} 1"),
            std::string::npos)
            << metrics;
    }
}

TEST(Api, RequestsTooLargeGet413Or414)
{
    Running server;
    HttpClient client(server.port());
    // A target over 16 KiB.
    const HttpResult longTarget
        = client.get(Running::shortenTarget(server.key, "http://example.com/" + std::string(17000, 'a')));
    EXPECT_EQ(longTarget.status, 414);
    EXPECT_EQ(errorCode(longTarget), 42);
    // Headers over 32 KiB.
    const auto bigHeaders
        = client.raw("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'b') + "\r\n\r\n");
    ASSERT_TRUE(bigHeaders);
    EXPECT_EQ(bigHeaders->status, 413);
    EXPECT_EQ(errorCode(*bigHeaders), 41);
    // A body over 8 KiB, refused on its announced length.
    const auto bigBody = client.raw("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    ASSERT_TRUE(bigBody);
    EXPECT_EQ(bigBody->status, 413);
    // Not HTTP at all.
    const auto garbage = client.raw("HELLO THERE\r\n\r\n");
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->status, 400);
}

TEST(Api, KeyOverItsRateGets429WithRetryAfter)
{
    ServiceConfig config;
    config.rate_per_second = 0.01; // one token a hundred seconds
    config.burst = 2;
    Running server(config);
    HttpClient client(server.port());
    EXPECT_EQ(client.get(Running::shortenTarget(server.key, "http://example.com/1")).status, 200);
    EXPECT_EQ(client.get(Running::shortenTarget(server.key, "http://example.com/2")).status, 200);
    const HttpResult limited = client.get(Running::shortenTarget(server.key, "http://example.com/3"));
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(errorCode(limited), 50);
    ASSERT_FALSE(limited.header("retry-after").empty());
    EXPECT_GE(std::stoi(limited.header("retry-after")), 1);
}

TEST(Api, PerKeyRateOverridesTheGlobalSetting)
{
    Running server; // no global limit
    const std::string limitedKey = newKey();
    const KeyRecord record
        = server.store().addKey(keyDigest(kSecret, limitedKey), limitedKey.substr(8), "limited");
    server.store().setKeyRate(record.id, 0.01, 1.0);
    HttpClient client(server.port());
    EXPECT_EQ(client.get(Running::shortenTarget(limitedKey, "http://example.com/1")).status, 200);
    EXPECT_EQ(client.get(Running::shortenTarget(limitedKey, "http://example.com/2")).status, 429);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(
            client.get(Running::shortenTarget(server.key, "http://example.com/" + std::to_string(i))).status,
            200);
}

TEST(Api, WrongKeysFromOneAddressAreLimitedEvenBeforeARightOne)
{
    ServiceConfig config;
    config.key_failures_per_minute = 5;
    Running server(config);
    HttpClient client(server.port());
    for (int i = 0; i < 5; ++i) {
        const HttpResult r = client.get("/short_url/shorten.json?source=000000000" + std::to_string(i)
            + "&url_long=http%3A%2F%2Fexample.com%2F");
        EXPECT_EQ(r.status, 403);
    }
    const HttpResult blocked = client.get(Running::shortenTarget(server.key, "http://example.com/"));
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(errorCode(blocked), 51);
    EXPECT_GE(std::stoi(blocked.header("retry-after")), 1);
}

TEST(Api, BehindAProxyWrongKeysAreCountedPerRealClient)
{
    ServiceConfig config;
    config.key_failures_per_minute = 2;
    config.trust_proxy = true;
    Running server(config);
    auto ask = [&](const std::string &realIp, const std::string &key) {
        HttpClient client(server.port());
        const auto r = client.raw("GET " + Running::shortenTarget(key, "http://example.com/")
            + " HTTP/1.1\r\nHost: x\r\nX-Real-IP: " + realIp + "\r\nConnection: close\r\n\r\n");
        return r ? r->status : 0;
    };
    EXPECT_EQ(ask("192.0.2.7", "0000000001"), 403);
    EXPECT_EQ(ask("192.0.2.7", "0000000002"), 403);
    EXPECT_EQ(ask("192.0.2.7", server.key), 429);
    EXPECT_EQ(ask("192.0.2.8", server.key), 200) << "another client behind the same proxy";
    EXPECT_NE(server.log().find("client=192.0.2.7"), std::string::npos);
}

TEST(Api, AFloodOfWrongKeysFromManyAddressesStopsNoClientWhoseKeyIsRight)
{
    ServiceConfig config; // ten wrong keys a client and a thousand of all clients a minute
    config.trust_proxy = true;
    Running server(config);
    HttpClient client(server.port());
    // The error number of a shorten from realIp, 0 for a short URL.
    auto ask = [&](const std::string &realIp, const std::string &key) {
        const auto r = client.raw("GET " + Running::shortenTarget(key, "http://example.com/" + realIp)
            + " HTTP/1.1\r\nHost: x\r\nX-Real-IP: " + realIp + "\r\n\r\n");
        return !r ? -1 : r->status == 200 ? 0 : errorCode(*r);
    };
    EXPECT_EQ(ask("192.0.2.10", server.key), 0) << "a client whose key is right";
    // 101 addresses, ten wrong keys each: the thousandth reaches the ceiling.
    for (int a = 0; a < 101; ++a)
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(ask("198.51.100." + std::to_string(a), std::to_string(1000000000 + a * 10 + i)),
                a * 10 + i < 1000 ? 21 : 52)
                << a << " " << i;
    EXPECT_EQ(ask("192.0.2.10", server.key), 0) << "the client that proved its key goes on";
    EXPECT_EQ(ask("192.0.2.11", server.key), 52) << "a new client's key is not tried";
    // The known client's guesses are not tried either, and count as its own.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ask("192.0.2.10", std::to_string(1100000000 + i)), 52) << i;
    EXPECT_EQ(ask("192.0.2.10", server.key), 51);
}

TEST(Api, AKeyWhoseStoredRateIsTinyIsToldToWaitADayAtMost)
{
    Running server;
    const std::string slow = newKey();
    const KeyRecord record = server.store().addKey(keyDigest(kSecret, slow), slow.substr(8), "slow");
    // As the admin page stored it before it refused such rates.
    server.store().setKeyRate(record.id, 1e-300, 1.0);
    HttpClient client(server.port());
    EXPECT_EQ(client.get(Running::shortenTarget(slow, "http://example.com/1")).status, 200);
    const HttpResult limited = client.get(Running::shortenTarget(slow, "http://example.com/2"));
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.header("retry-after"), "86400");
}

TEST(Api, NoKeyOrQueryInTheAccessLog)
{
    Running server;
    HttpClient client(server.port());
    client.get(Running::shortenTarget(server.key, "http://example.com/secret-page"));
    client.get("/short_url/shorten.json?source=" + server.revokedKey + "&url_long=x");
    client.get("/api/links/AAAAAAA?source=" + server.key);
    client.get("/healthz");
    const std::string log = server.log();
    EXPECT_EQ(log.find(server.key), std::string::npos) << log;
    EXPECT_EQ(log.find(server.revokedKey), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-page"), std::string::npos) << log;
    EXPECT_EQ(log.find(keyDigest(kSecret, server.key)), std::string::npos);
    // One line per request, each with the fields to grep for.
    static const std::regex kLine(
        R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z client=127\.0\.0\.1 )"
        R"(method=GET route=[a-z_]+ path=/\S* status=\d{3} error=\d+ bytes=\d+ ms=\d+\.\d{3})");
    std::istringstream lines(log);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    }
    EXPECT_EQ(count, 4);
    EXPECT_NE(log.find("route=shorten path=/short_url/shorten.json status=403 error=22"), std::string::npos)
        << log;
}

TEST(Api, VisitsAreCountedAndWrittenInTheBackground)
{
    Running server;
    HttpClient client(server.port());
    const std::string shortUrl
        = cutShortUrl(client.get(Running::shortenTarget(server.key, "http://example.com/visited")).body);
    const std::string code = shortUrl.substr(server.baseUrl().size() + 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(client.get("/" + code).status, 302);

    // The report counts them at once, written or not.
    const HttpResult info = client.get("/api/links/" + code + "?source=" + server.key);
    ASSERT_EQ(info.status, 200) << info.body;
    const json::object report = json::parse(info.body).as_object();
    EXPECT_EQ(report.at("visits").as_int64(), 3);
    EXPECT_EQ(report.at("url_long").as_string(), "http://example.com/visited");
    EXPECT_TRUE(report.at("last_visit").is_string());
    EXPECT_TRUE(report.at("created").is_string());

    // The background writer gets them into the store without any further request.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.store().link(server.store().findKey(keyDigest(kSecret, server.key))->id, code)->visits < 3
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(
        server.store().link(server.store().findKey(keyDigest(kSecret, server.key))->id, code)->visits, 3);
}

TEST(Api, LinkReportOnlyForTheKeyThatMadeIt)
{
    Running server;
    const std::string otherKey = newKey();
    server.store().addKey(keyDigest(kSecret, otherKey), otherKey.substr(8), "other");
    HttpClient client(server.port());
    const std::string shortUrl
        = cutShortUrl(client.get(Running::shortenTarget(server.key, "http://example.com/mine")).body);
    const std::string code = shortUrl.substr(server.baseUrl().size() + 1);
    const HttpResult other = client.get("/api/links/" + code + "?source=" + otherKey);
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(errorCode(other), 31);
    const HttpResult none = client.get("/api/links/" + code);
    EXPECT_EQ(none.status, 403);
}

TEST(Api, HealthAndMetrics)
{
    Running server;
    HttpClient client(server.port());
    EXPECT_EQ(client.get("/healthz").status, 200);
    client.get(Running::shortenTarget(server.key, "http://example.com/m"));
    client.get("/AAAAAAA");
    HttpResult metrics;
    metrics.body = server.service().metricsText();
    EXPECT_NE(metrics.body.find("vessaro_http_requests_total{route=\"shorten\",status=\"200\"} 1"),
        std::string::npos)
        << metrics.body;
    EXPECT_NE(metrics.body.find("vessaro_http_requests_total{route=\"redirect\",status=\"404\"} 1"),
        std::string::npos);
    EXPECT_NE(metrics.body.find("vessaro_links_created_total 1"), std::string::npos);
    EXPECT_NE(
        metrics.body.find("vessaro_http_request_duration_seconds_bucket{le=\"+Inf\"}"), std::string::npos);
    EXPECT_EQ(metrics.body.find(server.key), std::string::npos);
    EXPECT_EQ(client.get("/metrics").status, 404) << "the metrics are served on the admin address only";
}

TEST(Api, LockedStoreGives503WithRetryAfterAndNoShortUrl)
{
    Running server;
    HttpClient client(server.port());
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(server.databasePath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const HttpResult r = client.get(Running::shortenTarget(server.key, "http://example.com/while-locked"));
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(errorCode(r), 60);
    EXPECT_FALSE(r.header("retry-after").empty());
    // Once the lock is gone the same request succeeds.
    EXPECT_EQ(client.get(Running::shortenTarget(server.key, "http://example.com/while-locked")).status, 200);
}

} // namespace
} // namespace vessaro::server
