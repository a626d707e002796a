// The admin page over real HTTP on 127.0.0.1: the public API and the admin
// listener of one service on one SQLite file, as vessaro-server wires them.

#include "admin/admin_service.h"
#include "admin/html.h"
#include "api/codes.h"
#include "api/keys.h"
#include "api/service.h"
#include "http/http_server.h"
#include "http_client.h"
#include "process.h"
#include "store/admin_store.h"
#include "store/sqlite/sqlite_store.h"

#include <gtest/gtest.h>

#include <regex>

namespace vessaro::server {
namespace {

using test::HttpClient;
using test::HttpResult;
using test::percentEncode;

// The secret both listeners make key digests with, as vessaro-server gives it.
const std::string kKeySecret(32, 'k');

class Running
{
public:
    Running()
    {
        const std::string path = (m_dir.path() / "links.db").string();
        m_store = openSqliteStore(path);
        m_store->migrate();
        m_admin = openSqliteAdminStore(path);
        appKey = newKey();
        appKeyId = m_store->addKey(keyDigest(kKeySecret, appKey), appKey.substr(8), "app").id;
        adminKey = newKey();
        m_admin->addAdminKey(keyDigest(kKeySecret, adminKey), adminKey.substr(8), "ops");
        ServiceConfig config;
        config.access_log = nullptr;
        config.key_cache_ttl = std::chrono::milliseconds(0);
        config.admin_store = m_admin.get();
        config.key_secret = kKeySecret;
        m_service = std::make_unique<Service>(*m_store, config);
        HttpServerOptions options;
        options.port = 0;
        m_server = std::make_unique<HttpServer>(*m_service, options);
        m_server->bind();
        m_service->setPublicUrl("http://127.0.0.1:" + std::to_string(m_server->port()));
        m_server->start();
        AdminConfig adminConfig;
        adminConfig.key_failures_per_minute = 3;
        adminConfig.key_secret = kKeySecret;
        m_adminService = std::make_unique<AdminService>(*m_admin, *m_store, *m_service, adminConfig);
        m_adminServer = std::make_unique<HttpServer>(*m_adminService, options);
        m_adminServer->start();
    }
    ~Running()
    {
        m_adminServer->stop(std::chrono::seconds(1));
        m_adminService->stop();
        m_server->stop(std::chrono::seconds(1));
        m_service->stop();
    }

    unsigned short port() const { return m_server->port(); }
    unsigned short adminPort() const { return m_adminServer->port(); }
    Store &store() { return *m_store; }
    AdminStore &admin() { return *m_admin; }

    // A short link made through the API; its code.
    std::string shorten(const std::string &url)
    {
        HttpClient client(port());
        const HttpResult r
            = client.get("/short_url/shorten.json?source=" + appKey + "&url_long=" + percentEncode(url));
        EXPECT_EQ(r.status, 200) << r.body;
        const auto at = r.body.find(std::to_string(port()) + "/");
        return r.body.substr(at + std::to_string(port()).size() + 1, 7);
    }

    std::string appKey;
    std::int64_t appKeyId = 0;
    std::string adminKey;

private:
    test::TempDir m_dir;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<AdminStore> m_admin;
    std::unique_ptr<Service> m_service;
    std::unique_ptr<HttpServer> m_server;
    std::unique_ptr<AdminService> m_adminService;
    std::unique_ptr<HttpServer> m_adminServer;
};

std::string firstMatch(const std::string &text, const std::string &pattern)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern)))
        return {};
    return m[1];
}

// A browser of its own: keeps the cookies it was given, posts forms.
class Browser
{
public:
    explicit Browser(unsigned short port)
        : m_client(port)
    {
    }

    HttpResult get(const std::string &target, const std::string &extra_headers = {})
    {
        return send(
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + cookieHeader() + "\r\n");
    }
    HttpResult post(const std::string &target, const std::string &body)
    {
        return send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieHeader()
            + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // Signs in with the key; the reply to the form's post.
    HttpResult signIn(const std::string &key)
    {
        const HttpResult form = get("/login");
        const std::string token = firstMatch(form.body, "name=\"csrf\" value=\"([0-9a-f]+)\"");
        EXPECT_EQ(token.size(), 64u);
        return post("/login", "csrf=" + token + "&key=" + key);
    }
    // The CSRF token of the session, as the pages carry it.
    std::string csrf() { return firstMatch(get("/keys").body, "name=\"csrf\" value=\"([0-9a-f]+)\""); }
    std::map<std::string, std::string> cookies;
    std::string lastSetCookie;

private:
    std::string cookieHeader() const
    {
        if (cookies.empty())
            return {};
        std::string header = "Cookie: ";
        for (const auto &[name, value] : cookies)
            header += name + "=" + value + "; ";
        return header + "\r\n";
    }
    HttpResult send(const std::string &bytes)
    {
        auto reply = m_client.raw(bytes);
        EXPECT_TRUE(reply);
        if (!reply)
            return {};
        if (reply->has("set-cookie")) {
            lastSetCookie = reply->header("set-cookie");
            const auto eq = lastSetCookie.find('=');
            const auto semi = lastSetCookie.find(';');
            const std::string name = lastSetCookie.substr(0, eq);
            const std::string value = lastSetCookie.substr(eq + 1, semi - eq - 1);
            if (value.empty())
                cookies.erase(name);
            else
                cookies[name] = value;
        }
        return *reply;
    }
    HttpClient m_client;
};

TEST(Admin, AnAdminKeySignsInWithASessionCookieAndSignsOut)
{
    Running server;
    Browser browser(server.adminPort());
    EXPECT_EQ(browser.get("/").status, 303) << "pages need a session";
    const HttpResult signedIn = browser.signIn(server.adminKey);
    EXPECT_EQ(signedIn.status, 303);
    EXPECT_EQ(signedIn.header("location"), "/");
    const std::string cookie = browser.lastSetCookie;
    EXPECT_TRUE(cookie.starts_with("vessaro_session=")) << cookie;
    for (const char *attribute : { "HttpOnly", "SameSite=Strict", "Max-Age=", "Path=/" })
        EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "the public URL is http";
    EXPECT_EQ(firstMatch(cookie, "vessaro_session=([0-9a-f]+);").size(), 64u);

    const HttpResult overview = browser.get("/");
    EXPECT_EQ(overview.status, 200);
    EXPECT_NE(overview.body.find("id=\"links-count\""), std::string::npos);
    EXPECT_NE(overview.header("content-security-policy").find("default-src 'none'"), std::string::npos);

    const std::string session = browser.cookies["vessaro_session"];
    EXPECT_EQ(browser.post("/logout", "csrf=" + browser.csrf()).status, 303);
    browser.cookies["vessaro_session"] = session;
    EXPECT_EQ(browser.get("/").status, 303) << "the session ended on the server, not only in the browser";
}

TEST(Admin, AppKeysAndWrongKeysCannotSignInAndAreLimited)
{
    Running server;
    Browser browser(server.adminPort());
    EXPECT_EQ(browser.signIn(server.appKey).status, 403);
    EXPECT_EQ(browser.signIn("0000000000").status, 403);
    EXPECT_EQ(browser.signIn("not+a+key").status, 403);
    EXPECT_EQ(browser.signIn(server.adminKey).status, 429) << "three wrong keys a minute from one address";
    EXPECT_EQ(browser.cookies.count("vessaro_session"), 0u);

    // Admin keys shorten nothing.
    HttpClient api(server.port());
    const HttpResult shortened = api.get(
        "/short_url/shorten.json?source=" + server.adminKey + "&url_long=http%3A%2F%2Fexample.com%2F");
    EXPECT_EQ(shortened.status, 403);
}

TEST(Admin, FormsWithoutTheirTokenAreRefused)
{
    Running server;
    const std::string code = server.shorten("http://example.com/keep");
    Browser browser(server.adminPort());
    ASSERT_EQ(browser.signIn(server.adminKey).status, 303);
    for (const std::string &body : { std::string("reason=x"), std::string("csrf=&reason=x"),
             std::string("csrf=") + std::string(64, 'a') + "&reason=x" }) {
        EXPECT_EQ(browser.post("/links/" + code + "/disable", body).status, 403) << body;
        EXPECT_EQ(browser.post("/blocks", body + "&host=example.com").status, 403) << body;
    }
    EXPECT_EQ(server.admin().linkState(code), LinkState::Active);
    EXPECT_TRUE(server.admin().blockedHosts().empty());

    Browser signInForm(server.adminPort());
    signInForm.get("/login");
    EXPECT_EQ(signInForm.post("/login", "key=" + server.adminKey).status, 403) << "the sign-in form too";
}

TEST(Admin, OutsideTextIsEscaped)
{
    Running server;
    // Straight into the store, as no check of the API would let it through.
    const std::string hostile = "http://x.example/\"'><script>alert(1)</script>";
    struct One : CodeSource
    {
        std::string next() override { return "hostile"; }
    } code;
    server.store().shortenBatch({ { server.appKeyId, hostile, sha256(hostile) } }, code);
    server.store().addKey("label-digest", "99", "<b>label</b>");
    Browser browser(server.adminPort());
    ASSERT_EQ(browser.signIn(server.adminKey).status, 303);
    for (const char *page : { "/links", "/links/hostile", "/keys", "/links?host=%3Cscript%3E" }) {
        const HttpResult r = browser.get(page);
        EXPECT_EQ(r.body.find("<script>"), std::string::npos) << page;
        EXPECT_EQ(r.body.find("<b>label"), std::string::npos) << page;
    }
    EXPECT_NE(browser.get("/links/hostile").body.find("&quot;&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"),
        std::string::npos);
    EXPECT_EQ(admin::escape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&#39;");
}

TEST(Admin, ADisabledLinkAnswers410AndADeletedOne404)
{
    Running server;
    const std::string code = server.shorten("http://example.com/taken-down");
    HttpClient api(server.port());
    EXPECT_EQ(api.get("/" + code).status, 302) << "now in the redirect cache";
    Browser browser(server.adminPort());
    ASSERT_EQ(browser.signIn(server.adminKey).status, 303);
    const std::string csrf = browser.csrf();
    EXPECT_EQ(
        browser.post("/links/" + code + "/disable", "csrf=" + csrf + "&reason=phishing+page").status, 303);
    const HttpResult gone = api.get("/" + code);
    EXPECT_EQ(gone.status, 410);
    EXPECT_NE(gone.body.find("disabled"), std::string::npos);
    EXPECT_EQ(gone.header("location"), "");
    EXPECT_NE(browser.get("/links/" + code).body.find("phishing page"), std::string::npos);

    EXPECT_EQ(browser.post("/links/" + code + "/enable", "csrf=" + csrf).status, 303);
    EXPECT_EQ(api.get("/" + code).status, 302);
    EXPECT_EQ(browser.post("/links/" + code + "/delete", "csrf=" + csrf + "&reason=owner").status, 303);
    EXPECT_EQ(api.get("/" + code).status, 404);
    EXPECT_EQ(browser.post("/links/" + code + "/enable", "csrf=" + csrf).status, 404) << "deletion is final";
}

TEST(Admin, ABlockedHostIsRefusedWithError23AndItsLinksDisabled)
{
    Running server;
    const std::string old = server.shorten("http://sub.bad.example/old");
    HttpClient api(server.port());
    EXPECT_EQ(api.get("/" + old).status, 302);
    Browser browser(server.adminPort());
    ASSERT_EQ(browser.signIn(server.adminKey).status, 303);
    const HttpResult blocked
        = browser.post("/blocks", "csrf=" + browser.csrf() + "&host=BAD.example&reason=malware");
    EXPECT_EQ(blocked.status, 200);
    EXPECT_NE(blocked.body.find("1"), std::string::npos);
    EXPECT_EQ(api.get("/" + old).status, 410);
    for (const char *url : { "http://bad.example/new", "https://www.bad.example/x" }) {
        const HttpResult refused
            = api.get("/short_url/shorten.json?source=" + server.appKey + "&url_long=" + percentEncode(url));
        EXPECT_EQ(refused.status, 403) << url;
        EXPECT_NE(refused.body.find("\"code\":24"), std::string::npos) << refused.body;
    }
    server.shorten("http://notbad.example/fine");
}

// The page's block and host search read the host as the URL parser does: any
// spelling of it, and the names under it.
TEST(Admin, BlocksAndHostSearchesTakeEverySpellingOfAHost)
{
    Running server;
    const std::string dotted = server.shorten("https://evil.test.:8443/d");
    const std::string mapped = server.shorten("http://[::ffff:10.1.2.3]/x");
    const std::string under = server.shorten("https://www.ebay.co.uk/itm");
    const std::string other = server.shorten("https://notevil.test/");
    Browser browser(server.adminPort());
    ASSERT_EQ(browser.signIn(server.adminKey).status, 303);
    const auto listed = [&](const std::string &host, const std::string &code) {
        return browser.get("/links?host=" + host).body.find("\"/links/" + code + "\"") != std::string::npos;
    };
    EXPECT_TRUE(listed("ebay.co.uk", under));
    EXPECT_TRUE(listed("EVIL.test.", dotted));
    EXPECT_FALSE(listed("evil.test", other));
    EXPECT_TRUE(listed("0x0a.1.2.3", mapped));

    HttpClient api(server.port());
    for (const auto &[host, code] : { std::pair<std::string, std::string> { "EVIL.test.", dotted },
             std::pair<std::string, std::string> { "0x0a.1.2.3", mapped } }) {
        EXPECT_EQ(api.get("/" + code).status, 302) << host;
        const HttpResult blocked = browser.post("/blocks", "csrf=" + browser.csrf() + "&host=" + host);
        EXPECT_EQ(blocked.status, 200) << host;
        EXPECT_NE(blocked.body.find("1"), std::string::npos) << blocked.body;
        EXPECT_EQ(api.get("/" + code).status, 410) << host;
    }
    EXPECT_EQ(api.get("/" + other).status, 302);
}

TEST(Admin, LinksArePagedBySearchAndByKeyset)
{
    Running server;
    struct Counting : CodeSource
    {
        int n = 0;
        std::string next() override { return "p" + std::to_string(100000 + n++); }
    } codes;
    std::vector<ShortenItem> items;
    for (int i = 0; i < 120; ++i) {
        const std::string url
            = "http://" + std::string(i < 60 ? "one" : "two") + ".example/" + std::to_string(i);
        items.push_back({ server.appKeyId, url, sha256(url) });
    }
    // The store draws codes in an order of its own: each item's is in its place.
    const std::vector<std::string> made = server.store().shortenBatch(items, codes);
    ASSERT_EQ(made.size(), items.size());
    Browser browser(server.adminPort());
    ASSERT_EQ(browser.signIn(server.adminKey).status, 303);
    std::set<std::string> seen;
    std::string next = "/links?host=two.example";
    for (int page = 0; page < 5 && !next.empty(); ++page) {
        const HttpResult r = browser.get(next);
        ASSERT_EQ(r.status, 200);
        const std::regex code("<a href=\"/links/(p[0-9]+)\">");
        for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), code); it != std::sregex_iterator();
             ++it)
            seen.insert((*it)[1]);
        next = firstMatch(r.body, "id=\"next\" href=\"([^\"]+)\"");
        next = std::regex_replace(next, std::regex("&amp;"), "&");
    }
    EXPECT_EQ(seen, std::set<std::string>(made.begin() + 60, made.end()));
    const HttpResult one = browser.get("/links?code=" + made[7]);
    EXPECT_NE(one.body.find("one.example/7<"), std::string::npos);
    EXPECT_EQ(one.body.find(made[8]), std::string::npos);
    EXPECT_NE(browser.get("/links?key=" + std::to_string(server.appKeyId)).body.find("id=\"next\""),
        std::string::npos);
}

TEST(Admin, KeysAreAddedOnceRevokedAndRated)
{
    Running server;
    Browser browser(server.adminPort());
    ASSERT_EQ(browser.signIn(server.adminKey).status, 303);
    const std::string csrf = browser.csrf();
    const HttpResult added = browser.post("/keys", "csrf=" + csrf + "&label=new+app");
    const std::string key = firstMatch(added.body, "id=\"new-key\">([0-9]{10})<");
    ASSERT_EQ(key.size(), 10u) << added.body;
    EXPECT_EQ(browser.get("/keys").body.find(key), std::string::npos) << "shown only once";
    const auto record = server.store().findKey(keyDigest(kKeySecret, key));
    ASSERT_TRUE(record);
    const std::string id = std::to_string(record->id);
    EXPECT_EQ(browser.post("/keys/" + id + "/rate", "csrf=" + csrf + "&rate=2.5&burst=5").status, 303);
    EXPECT_EQ(server.store().findKey(keyDigest(kKeySecret, key))->rate_per_second, 2.5);
    EXPECT_EQ(browser.post("/keys/" + id + "/rate", "csrf=" + csrf + "&rate=fast").status, 400);
    EXPECT_EQ(browser.post("/keys/" + id + "/revoke", "csrf=" + csrf).status, 303);
    EXPECT_TRUE(server.store().findKey(keyDigest(kKeySecret, key))->revoked);
}

TEST(Admin, PagesAreChineseUnlessTheBrowserPrefersEnglish)
{
    EXPECT_FALSE(admin::prefersEnglish(""));
    EXPECT_FALSE(admin::prefersEnglish("zh-CN,zh;q=0.9,en;q=0.8"));
    EXPECT_TRUE(admin::prefersEnglish("en-US,en;q=0.9,zh-CN;q=0.8"));
    EXPECT_TRUE(admin::prefersEnglish("de, en;q=0.5"));
    EXPECT_FALSE(admin::prefersEnglish("en;q=0.4, zh-TW;q=0.6"));
    EXPECT_FALSE(admin::prefersEnglish("eng, fr"));

    Running server;
    Browser browser(server.adminPort());
    EXPECT_NE(browser.get("/login").body.find("管理密钥"), std::string::npos);
    EXPECT_NE(browser.get("/login", "Accept-Language: en-GB,en;q=0.8\r\n").body.find("Admin key"),
        std::string::npos);
}

TEST(Admin, TheChartShowsEveryDayAndMetricsMovedHere)
{
    const std::string svg = admin::visitChart({ { 100, 4 }, { 102, 8 } }, 100, 102);
    EXPECT_NE(svg.find("<title>1970-04-11: 4</title>"), std::string::npos) << svg;
    EXPECT_NE(svg.find("<title>1970-04-12: 0</title>"), std::string::npos);
    EXPECT_NE(svg.find("height=\"76\""), std::string::npos) << "the busiest day is full height";

    Running server;
    HttpClient admin(server.adminPort());
    const HttpResult metrics = admin.get("/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("vessaro_links_created_total"), std::string::npos);
}

} // namespace
} // namespace vessaro::server
