// The admin page over real HTTP on 127.0.0.1: the public API and the admin
// listener of one service on one SQLite file, as vessaro-server wires them.

#include "admin/admin_service.h"
#include "admin/csv.h"
#include "admin/html.h"
#include "api/codes.h"
#include "api/keys.h"
#include "api/service.h"
#include "http/http_server.h"
#include "http_client.h"
#include "process.h"
#include "server.h"
#include "store/admin_store.h"
#include "store/sqlite/sqlite_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <sstream>

namespace vessaro::server {
namespace {

using test::HttpClient;
using test::HttpResult;
using test::percentEncode;

// The secret both listeners make key digests with, as vessaro-server gives it.
const std::string kKeySecret(32, 'k');

// One whole server on a new SQLite file in a temporary directory, with one app key and one admin
// key ready for use. Each test makes its own, so links, keys, sessions and failure counts never
// carry over. The plain keys are kept here because the stores are given only their digests.
class Running
{
public:
    // adjust: changes to the admin page's settings the test makes.
    explicit Running(const std::function<void(AdminConfig &)> &adjust = {})
    {
        const std::string path = (m_dir.path() / "links.db").string();
        auto store = openSqliteStore(path);
        // The schema is brought up to date before the admin store opens the same file, so that
        // both work on the same finished tables.
        store->migrate();
        auto admin = openSqliteAdminStore(path);
        appKey = newKey();
        // The store gets the key's digest and its end, not the key. Keys have ten digits, so
        // substr(8) keeps the last two: 0123456789 would leave 89.
        appKeyId = store->addKey(keyDigest(kKeySecret, appKey), appKey.substr(8), "app").id;
        adminKey = newKey();
        admin->addAdminKey(keyDigest(kKeySecret, adminKey), adminKey.substr(8), "ops");
        // The plain pointer is taken before the unique_ptr moves into the server below. Moving the
        // owner leaves the object where it is, so the pointer holds as long as the server lives.
        m_admin = admin.get();
        ServeSettings settings;
        settings.service.access_log = nullptr;
        // With no time to live for cached keys, a changed rate or a revoked key counts from the
        // next request on, and the tests need not wait for it.
        settings.service.key_cache_ttl = std::chrono::milliseconds(0);
        settings.service.public_url = "http://127.0.0.1:0";
        // Port 0 lets the system choose a free port, so tests can run side by side. The real
        // numbers are known only after start(), through port() and adminPort().
        settings.http.port = 0;
        settings.admin.port = 0;
        // A limit this low lets a test reach it with three requests. adjust runs after these
        // values are set and before the server is built, so it can replace them.
        settings.admin_page.key_failures_per_minute = 3;
        if (adjust)
            adjust(settings.admin_page);
        m_server = std::make_unique<Server>(
            settings, OpenedDatabase { std::move(store), std::move(admin), kKeySecret });
        m_server->start();
    }
    // The server is stopped while all members still exist. They are then destroyed in reverse
    // order, the server with its open database before m_dir, so the directory is still there when
    // the file is closed.
    ~Running() { m_server->stop(); }

    unsigned short port() const { return m_server->port(); }
    unsigned short adminPort() const { return m_server->adminPort(); }
    Store &store() { return m_server->store(); }
    AdminStore &admin() { return *m_admin; }
    AdminService &adminService() { return m_server->admin(); }
    Service &service() { return m_server->service(); }

    // A short link made through the API; its code.
    std::string shorten(const std::string &url)
    {
        HttpClient client(port());
        const HttpResult r
            = client.get("/short_url/shorten.json?source=" + appKey + "&url_long=" + percentEncode(url));
        EXPECT_EQ(r.status, 200) << r.body;
        // The short URL holds the port and then the code, so the code is found by the port's
        // digits and a slash. With port 40001 the search lands on 40001/, and 5 + 1 characters
        // further on begin the seven of the code.
        const auto at = r.body.find(std::to_string(port()) + "/");
        return r.body.substr(at + std::to_string(port()).size() + 1, 7);
    }

    std::string appKey;
    std::int64_t appKeyId = 0;
    std::string adminKey;

private:
    test::TempDir m_dir;
    AdminStore *m_admin = nullptr; // the server's
    std::unique_ptr<Server> m_server;
};

// Gives the first group of the first match, so the pattern needs a pair of parentheses. No match
// gives an empty string, which callers notice by checking the length or comparing the value.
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

    // extra_headers goes into the request as it stands, so each header in it must end with CR LF.
    // The cookies follow, then the empty line that closes the head.
    HttpResult get(const std::string &target, const std::string &extra_headers = {})
    {
        return send(
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + cookieHeader() + "\r\n");
    }
    // The body is sent unchanged, so the caller encodes the values: a plus sign stands for a
    // space, and other special characters go through percentEncode.
    HttpResult post(const std::string &target, const std::string &body, const std::string &extra_headers = {})
    {
        return send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + cookieHeader()
            + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // Signs in with the key; the reply to the form's post.
    HttpResult signIn(const std::string &key)
    {
        // The form is fetched first because the post needs both the token in its hidden field and
        // the cookies set with the page, which send() has stored by then. The key is put in
        // without encoding, so spaces must be written as plus signs.
        const HttpResult form = get("/login");
        const std::string token = firstMatch(form.body, "name=\"csrf\" value=\"([0-9a-f]+)\"");
        EXPECT_EQ(token.size(), 64u);
        return post("/login", "csrf=" + token + "&key=" + key);
    }
    // The CSRF token of the session, as the pages carry it.
    std::string csrf() { return firstMatch(get("/keys").body, "name=\"csrf\" value=\"([0-9a-f]+)\""); }
    // Open to the tests, which remove a session, put an old one back or change a device cookie to
    // see what the server makes of it.
    std::map<std::string, std::string> cookies;
    // When a reply sets several cookies this is the last of them, and a reply that sets none
    // leaves it alone. lastSetCookies() instead tells the whole list of the latest reply, which
    // may be empty.
    std::string lastSetCookie;
    std::vector<std::string> lastSetCookies() const { return m_lastSet; }

private:
    std::string cookieHeader() const
    {
        // Without cookies there must be no header line at all, hence the empty string. Otherwise
        // each pair ends with a semicolon and a space, the last one included.
        if (cookies.empty())
            return {};
        std::string header = "Cookie: ";
        for (const auto &[name, value] : cookies)
            header += name + "=" + value + "; ";
        return header + "\r\n";
    }
    HttpResult send(const std::string &bytes)
    {
        // Redirects are not followed, so a test sees the 303 itself and can tell a sign-in that
        // worked from a page that merely loaded.
        auto reply = m_client.raw(bytes);
        EXPECT_TRUE(reply);
        if (!reply)
            return {};
        m_lastSet = reply->cookies_set;
        for (const std::string &set : reply->cookies_set) {
            lastSetCookie = set;
            const auto eq = set.find('=');
            const auto semi = set.find(';');
            const std::string name = set.substr(0, eq);
            // In vessaro_session=abc; Path=/ the equals sign is at 15 and the semicolon at 19, so
            // the value has 19 - 15 - 1 = 3 characters. The attributes are not obeyed: every
            // stored cookie goes out with each request, whatever its Path or age.
            const std::string value = set.substr(eq + 1, semi - eq - 1);
            // An empty value is how a server takes a cookie back, so the name leaves the map and
            // is not sent with nothing behind it.
            if (value.empty())
                cookies.erase(name);
            else
                cookies[name] = value;
        }
        return *reply;
    }
    HttpClient m_client;
    std::vector<std::string> m_lastSet;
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

    // The session is copied before signing out and put back afterwards. If signing out only
    // cleared the browser's cookie, the old value would still open the page.
    const std::string session = browser.cookies["vessaro_session"];
    EXPECT_EQ(browser.post("/logout", "csrf=" + browser.csrf()).status, 303);
    browser.cookies["vessaro_session"] = session;
    EXPECT_EQ(browser.get("/").status, 303) << "the session ended on the server, not only in the browser";
}

// An app key, an unknown key and a text that is no key are all refused alike and all count as
// failures. They use up the three allowed in a minute, so the fourth try gets 429 although its key
// is right: the limit is checked before the key.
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
    // Three ways to lack the token: no field, an empty field, and one of the right length with the
    // wrong value. The last shows that the value is compared and not only its form.
    for (const std::string &body : { std::string("reason=x"), std::string("csrf=&reason=x"),
             std::string("csrf=") + std::string(64, 'a') + "&reason=x" }) {
        EXPECT_EQ(browser.post("/links/" + code + "/disable", body).status, 403) << body;
        EXPECT_EQ(browser.post("/blocks", body + "&host=example.com").status, 403) << body;
    }
    // The status codes alone could hide a change made before the refusal, so the store is asked
    // whether the link and the block list are as they were.
    EXPECT_EQ(server.admin().linkState(code), LinkState::Active);
    EXPECT_TRUE(server.admin().blockedHosts().empty());

    Browser signInForm(server.adminPort());
    // Fetching the page first gives this browser the sign-in cookie. Only the hidden field is then
    // absent from the post, and that alone must be enough for a refusal.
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
        // A fixed code makes the link's page address known in advance. It can serve a single link
        // only, as it has no second code to offer.
        std::string next() override { return "hostile"; }
    } code;
    server.store().shortenBatch({ { server.appKeyId, hostile, sha256(hostile) } }, code);
    server.store().addKey("label-digest", "99", "<b>label</b>");
    Browser browser(server.adminPort());
    ASSERT_EQ(browser.signIn(server.adminKey).status, 303);
    // The same outside text is looked for wherever it can surface: in the list, on the link's own
    // page, as a key's label, and in the search field, which shows the query again.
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
    // This first visit puts the target in the cache. The 410 after disabling then proves that the
    // admin page's change reaches cached links too, and not only the database.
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

    // Disabling can be undone, and the link redirects again at once. Deleting cannot: the code
    // then answers 404, and so does a later attempt to enable it.
    EXPECT_EQ(browser.post("/links/" + code + "/enable", "csrf=" + csrf).status, 303);
    EXPECT_EQ(api.get("/" + code).status, 302);
    EXPECT_EQ(
        browser.post("/links/" + code + "/delete", "csrf=" + csrf + "&reason=owner&confirm=1").status, 303);
    EXPECT_EQ(api.get("/" + code).status, 404);
    EXPECT_EQ(browser.post("/links/" + code + "/enable", "csrf=" + csrf).status, 404) << "deletion is final";
}

TEST(Admin, TheFormMakesALinkWithANameAndAnEndAndItsPageShowsTheQrCode)
{
    Running server;
    HttpClient api(server.port());
    Browser browser(server.adminPort());
    ASSERT_EQ(browser.signIn(server.adminKey).status, 303);
    const std::string csrf = browser.csrf();
    EXPECT_NE(browser.get("/links").body.find("id=\"new-link\""), std::string::npos);
    // The alias becomes the code, so the redirect leads to a page whose address the test can name.
    // The limit of one visit is spent further down.
    const HttpResult made = browser.post("/links",
        "csrf=" + csrf + "&url=" + percentEncode("https://form.example/a")
            + "&alias=from-the-form&max_visits=1");
    ASSERT_EQ(made.status, 303) << made.body;
    EXPECT_EQ(made.header("location"), "/links/from-the-form");

    const HttpResult page = browser.get("/links/from-the-form");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<img id=\"qr\" src=\"/links/from-the-form/qr.svg\""), std::string::npos);
    EXPECT_NE(page.body.find("id=\"qr-download\" href=\"/links/from-the-form/qr.png\" download="),
        std::string::npos);
    EXPECT_NE(page.body.find("id=\"ends\""), std::string::npos);
    EXPECT_NE(page.body.find("operator"), std::string::npos) << "the operator's own link";
    const HttpResult png = browser.get("/links/from-the-form/qr.png");
    ASSERT_EQ(png.status, 200);
    EXPECT_EQ(png.header("content-type"), "image/png");
    EXPECT_EQ(browser.get("/links/from-the-form/qr.svg").header("content-type"), "image/svg+xml");
    test::TempDir dir;
    std::ofstream(dir.path() / "qr.png", std::ios::binary) << png.body;
    // An outside program reads the picture back, so the test checks what a phone would see and not
    // how the code was drawn. With --raw the tool prints the bare text and a line feed, hence the
    // line feed in the expected value.
    const test::ProcessResult read
        = test::runProcess({ "/usr/bin/zbarimg", "--raw", "-q", (dir.path() / "qr.png").string() });
    EXPECT_EQ(read.out, server.service().publicUrl() + "/from-the-form\n") << read.err;

    // The page and both pictures have been fetched by now, and none of that counted as a visit.
    // The first request to the public port uses the one allowed; the second finds the link ended.
    EXPECT_EQ(api.get("/from-the-form").status, 302);
    EXPECT_EQ(api.get("/from-the-form").status, 410) << "its one visit had";

    // Refused as the API refuses it, with the fields kept.
    const HttpResult taken = browser.post("/links",
        "csrf=" + csrf + "&url=" + percentEncode("https://form.example/b") + "&alias=from-the-form");
    EXPECT_EQ(taken.status, 409);
    EXPECT_NE(taken.body.find("id=\"new-link-error\""), std::string::npos);
    EXPECT_NE(taken.body.find("value=\"https://form.example/b\""), std::string::npos);
    // An expiry that cannot be read gives 400 and an alias already in use 409, so the two kinds of
    // refusal can be told apart.
    EXPECT_EQ(browser.post("/links", "csrf=" + csrf + "&url=https%3A%2F%2Fform.example%2Fc&expires=yesterday")
                  .status,
        400);
    EXPECT_EQ(browser.post("/links", "url=https%3A%2F%2Fform.example%2Fc").status, 403) << "the form's token";
    const HttpResult plain = browser.post("/links", "csrf=" + csrf + "&url=https%3A%2F%2Fform.example%2Fc");
    EXPECT_EQ(plain.status, 303) << "a plain link with no option given";
}

TEST(Admin, ABlockedHostIsRefusedWithError23AndItsLinksDisabled)
{
    Running server;
    const std::string old = server.shorten("http://sub.bad.example/old");
    HttpClient api(server.port());
    EXPECT_EQ(api.get("/" + old).status, 302);
    Browser browser(server.adminPort());
    ASSERT_EQ(browser.signIn(server.adminKey).status, 303);
    // The block names the parent domain in capitals, while the link made before belongs to a name
    // under it in small letters. Case must not matter, and the block must cover the names below.
    const HttpResult blocked
        = browser.post("/blocks", "csrf=" + browser.csrf() + "&host=BAD.example&reason=malware");
    EXPECT_EQ(blocked.status, 200);
    EXPECT_NE(blocked.body.find("1"), std::string::npos);
    EXPECT_EQ(api.get("/" + old).status, 410);
    for (const char *url : { "http://bad.example/new", "https://www.bad.example/x" }) {
        const HttpResult refused
            = api.get("/short_url/shorten.json?source=" + server.appKey + "&url_long=" + percentEncode(url));
        EXPECT_EQ(refused.status, 422) << url << ": not 403, which clients take for a refused key";
        EXPECT_NE(refused.body.find("\"code\":24"), std::string::npos) << refused.body;
    }
    // This host only ends in the same letters, without a dot before them, so the block must not
    // touch it. shorten() itself expects the 200.
    server.shorten("http://notbad.example/fine");
}

// The page's block and host search read the host as the URL parser does: any
// spelling of it, and the names under it.
TEST(Admin, BlocksAndHostSearchesTakeEverySpellingOfAHost)
{
    Running server;
    // The first host has a trailing dot and a port, and the second is an IPv4 address written in
    // IPv6 form. notevil.test only ends like the searched name and must never be taken for it.
    const std::string dotted = server.shorten("https://evil.test.:8443/d");
    const std::string mapped = server.shorten("http://[::ffff:10.1.2.3]/x");
    const std::string under = server.shorten("https://www.ebay.co.uk/itm");
    const std::string other = server.shorten("https://notevil.test/");
    Browser browser(server.adminPort());
    ASSERT_EQ(browser.signIn(server.adminKey).status, 303);
    // A link counts as listed when the page holds its address between quotes. The closing quote
    // keeps a longer code with the same beginning from matching.
    const auto listed = [&](const std::string &host, const std::string &code) {
        return browser.get("/links?host=" + host).body.find("\"/links/" + code + "\"") != std::string::npos;
    };
    EXPECT_TRUE(listed("ebay.co.uk", under));
    EXPECT_TRUE(listed("EVIL.test.", dotted));
    EXPECT_FALSE(listed("evil.test", other));
    EXPECT_TRUE(listed("0x0a.1.2.3", mapped));

    HttpClient api(server.port());
    // Each host is typed in a spelling other than the stored link's: 0x0a is 10 in hexadecimal, so
    // 0x0a.1.2.3 is the address 10.1.2.3. The redirect before each block fills the cache, so the
    // 410 afterwards covers that path as well.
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
        // Counting up from 100000 keeps all codes different and of the same length, p100000 to
        // p100119, if one is drawn per link.
        int n = 0;
        std::string next() override { return "p" + std::to_string(100000 + n++); }
    } codes;
    std::vector<ShortenItem> items;
    // Items 0 to 59 go to one.example and 60 to 119 to two.example, so a search for the second
    // host must find exactly the later half.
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
    // Follows the links from page to page until there is none. The limit of five ends the loop if
    // a link should ever lead back to an earlier page.
    for (int page = 0; page < 5 && !next.empty(); ++page) {
        const HttpResult r = browser.get(next);
        ASSERT_EQ(r.status, 200);
        const std::regex code("<a href=\"/links/(p[0-9]+)\">");
        for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), code); it != std::sregex_iterator();
             ++it)
            seen.insert((*it)[1]);
        next = firstMatch(r.body, "id=\"next\" href=\"([^\"]+)\"");
        // The address was cut out of HTML, where an ampersand is written as an entity. It is
        // turned back, or the query's second parameter would go to the server under a wrong name.
        next = std::regex_replace(next, std::regex("&amp;"), "&");
    }
    // The sets are equal only if no link was lost at a page boundary and none of the other host
    // slipped in. Links that came twice would not show, as a set keeps one of each.
    EXPECT_EQ(seen, std::set<std::string>(made.begin() + 60, made.end()));
    const HttpResult one = browser.get("/links?code=" + made[7]);
    // The < after the 7 is the end of the cell's text, so item 7 matches and a URL such as .../70
    // would not.
    EXPECT_NE(one.body.find("one.example/7<"), std::string::npos);
    EXPECT_EQ(one.body.find(made[8]), std::string::npos);
    // All 120 links were made with this key, so its list must not fit on one page.
    EXPECT_NE(browser.get("/links?key=" + std::to_string(server.appKeyId)).body.find("id=\"next\""),
        std::string::npos);
}

// text is the raw value, field what must stand in the file for it, quotes included. name labels
// the case in the test's output.
struct CsvCase
{
    const char *name;
    const char *text;
    const char *field;
};

class CsvFieldTable : public ::testing::TestWithParam<CsvCase>
{
};

TEST_P(CsvFieldTable, QuotesAsRfc4180AndDisarmsFormulas)
{
    EXPECT_EQ(admin::csvField(GetParam().text), GetParam().field);
}

// Two rules work together. A first character that a spreadsheet may take for a formula (=, +, -,
// @, tab or carriage return) gets an apostrophe before it; a comma, quote or line break anywhere
// puts the field in quotes and doubles those inside. The carriage return at the start needs both,
// the tab only the apostrophe. An equals sign further in is plain text.
const CsvCase kCsvCases[] = {
    { "Plain", "abc", "abc" },
    { "Empty", "", "" },
    { "Comma", "a,b", "\"a,b\"" },
    { "Quote", "say \"hi\"", "\"say \"\"hi\"\"\"" },
    { "LineFeed", "a\nb", "\"a\nb\"" },
    { "CarriageReturn", "a\rb", "\"a\rb\"" },
    { "Equals", "=1+2", "'=1+2" },
    { "Plus", "+1", "'+1" },
    { "Minus", "-1", "'-1" },
    { "At", "@SUM(A1)", "'@SUM(A1)" },
    { "Tab", "\t=1", "'\t=1" },
    { "LeadingCarriageReturn", "\r=1", "\"'\r=1\"" },
    { "FormulaWithQuotesAndComma", "=HYPERLINK(\"http://x\",\"y\")",
        "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"" },
    { "EqualsInsideIsText", "a=b", "a=b" },
    { "Url", "https://example.com/?a=1&b=-2", "https://example.com/?a=1&b=-2" },
};

// GoogleTest builds the test names from this function, so each name must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CsvFieldTable, ::testing::ValuesIn(kCsvCases),
    [](const ::testing::TestParamInfo<CsvCase> &info) { return std::string(info.param.name); });

TEST(Admin, TheListSearchesAPartAndAStateDownloadsItAsCsvAndShowsUrlsDecoded)
{
    Running server;
    // The host is the ASCII form of bücher.example and the path holds an é as raw UTF-8. The query
    // ends in an encoded U+202E, a character that reverses the text after it when displayed, which
    // is why the page must not decode it.
    const std::string cafe
        = server.shorten("https://xn--bcher-kva.example/caf\xC3\xA9/spring-menu?q=a%E2%80%AEb");
    const std::string plain = server.shorten("https://shop.example/spring-sale");
    const std::string autumn = server.shorten("https://shop.example/autumn");
    // The reason needs both CSV rules at once: it starts with a minus and contains quotes and a
    // comma.
    ASSERT_TRUE(server.admin().setLinkState(plain, LinkState::Disabled, "-1 said \"x\", then"));
    Browser browser(server.adminPort());
    ASSERT_EQ(browser.signIn(server.adminKey).status, 303);
    // Collects the codes linked on a page. As a set, the result does not depend on the order of
    // the rows.
    auto codes = [](const std::string &body) {
        std::set<std::string> seen;
        const std::regex code("<a href=\"/links/([A-Za-z0-9]+)\">");
        for (auto it = std::sregex_iterator(body.begin(), body.end(), code); it != std::sregex_iterator();
             ++it)
            seen.insert((*it)[1]);
        return seen;
    };
    // The letters ring- occur inside spring-menu and spring-sale, so this shows that the search
    // matches anywhere in the URL and not only at the start of a word. The next search adds the
    // state, which narrows the result and does not replace it.
    EXPECT_EQ(codes(browser.get("/links?contains=ring-").body), (std::set<std::string> { cafe, plain }));
    EXPECT_EQ(codes(browser.get("/links?contains=ring-&state=active").body), std::set<std::string> { cafe });
    EXPECT_EQ(codes(browser.get("/links?state=disabled").body), std::set<std::string> { plain });
    // What a person reads is what they may type: the decoded form finds it.
    EXPECT_EQ(codes(browser.get("/links?contains=" + percentEncode("caf\xC3\xA9")).body),
        std::set<std::string> { cafe });
    EXPECT_EQ(browser.get("/links?state=asleep").status, 400);

    const HttpResult list = browser.get("/links?contains=spring");
    // The host in Unicode, the path decoded, the bidi override still encoded;
    // the stored URL in the title.
    EXPECT_NE(
        list.body.find(">https://bücher.example/café/spring-menu?q=a%E2%80%AEb</td>"), std::string::npos)
        << list.body;
    EXPECT_NE(list.body.find("title=\"https://xn--bcher-kva.example/caf%C3%A9/spring-menu?q=a%E2%80%AEb\""),
        std::string::npos);
    const std::string csvLink = firstMatch(list.body, "id=\"csv\" href=\"([^\"]+)\"");
    // The download link carries the page's search, so the file holds the same selection as the
    // list.
    EXPECT_EQ(csvLink, "/links.csv?contains=spring");

    const HttpResult csv = browser.get("/links.csv?contains=spring");
    ASSERT_EQ(csv.status, 200);
    EXPECT_TRUE(csv.header("content-type").starts_with("text/csv")) << csv.header("content-type");
    EXPECT_EQ(csv.header("content-disposition"), "attachment; filename=\"links.csv\"");
    EXPECT_TRUE(csv.body.starts_with("code,long_url,key_id,key_label,created,visits,last_visit,state,reason,"
                                     "expires,max_visits\r\n"))
        << csv.body;
    EXPECT_NE(csv.body.find(plain + ",https://shop.example/spring-sale,"), std::string::npos) << csv.body;
    // The two commas at the end are the empty fields for expires and max_visits. The apostrophe
    // stands inside the quotes, as part of the value.
    EXPECT_NE(csv.body.find(",disabled,\"'-1 said \"\"x\"\", then\",,\r\n"), std::string::npos) << csv.body;
    EXPECT_EQ(csv.body.find(autumn), std::string::npos);
    EXPECT_EQ(browser.get("/links.csv?state=asleep").status, 400);
    // A new client without cookies is sent to sign in: the download is guarded like the pages.
    EXPECT_EQ(HttpClient(server.adminPort()).get("/links.csv").status, 303) << "signed in only";

    const HttpResult one = browser.get("/links/" + cafe);
    EXPECT_NE(one.body.find("id=\"long-url\" title=\"https://xn--bcher-kva.example/"), std::string::npos)
        << one.body;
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
    // The plain key appears only in the reply that made it; the store is searched by digest.
    // Finding the record shows that the key on the page is the one stored.
    const auto record = server.store().findKey(keyDigest(kKeySecret, key));
    ASSERT_TRUE(record);
    const std::string id = std::to_string(record->id);
    EXPECT_EQ(browser.post("/keys/" + id + "/rate", "csrf=" + csrf + "&rate=2.5&burst=5").status, 303);
    // Read back from the store, so that the redirect is not taken as proof that the rate was kept.
    EXPECT_EQ(server.store().findKey(keyDigest(kKeySecret, key))->rate_per_second, 2.5);
    EXPECT_EQ(browser.post("/keys/" + id + "/rate", "csrf=" + csrf + "&rate=fast").status, 400);
    EXPECT_EQ(browser.post("/keys/" + id + "/revoke", "csrf=" + csrf + "&confirm=1").status, 303);
    EXPECT_TRUE(server.store().findKey(keyDigest(kKeySecret, key))->revoked);
}

// The fields of the one form a page shows with method post: its action and
// its inputs' names and values, as a browser would send them (the page
// escapes them; these are plain enough to read back as they stand).
std::pair<std::string, std::string> confirmForm(const std::string &page)
{
    const std::string action
        = firstMatch(page, "<form method=\"post\" class=\"inline\" action=\"([^\"]+)\">");
    std::string body;
    const std::regex input("<input type=\"hidden\" name=\"([a-z]+)\" value=\"([^\"]*)\">");
    // The page is cut at the form's action, so hidden inputs of a form further up, such as one in
    // the header, are not collected. Fields follow in page order, joined by ampersands, with each
    // value encoded again for the post.
    const auto form = page.substr(page.find("action=\"" + action));
    for (auto it = std::sregex_iterator(form.begin(), form.end(), input); it != std::sregex_iterator(); ++it)
        body += std::string(body.empty() ? "" : "&") + (*it)[1].str() + "=" + percentEncode((*it)[2].str());
    return { action, body };
}

TEST(Admin, DeleteAndRevokeAskFirstAndOnlyTheConfirmedPostActs)
{
    Running server;
    const std::string code = server.shorten("http://example.com/asked-first");
    HttpClient api(server.port());
    Browser browser(server.adminPort());
    ASSERT_EQ(browser.signIn(server.adminKey).status, 303);
    const std::string csrf = browser.csrf();

    // Without confirm=1 the answer is a 200 with a question. A delete that was carried out answers
    // 303, so the status alone tells the two apart.
    const HttpResult asked
        = browser.post("/links/" + code + "/delete", "csrf=" + csrf + "&reason=owner+asks");
    EXPECT_EQ(asked.status, 200);
    EXPECT_NE(asked.body.find("id=\"confirm\""), std::string::npos);
    EXPECT_NE(asked.body.find("id=\"cancel\" href=\"/links/" + code + "\""), std::string::npos);
    EXPECT_EQ(server.admin().linkState(code), LinkState::Active) << "an unconfirmed delete changes nothing";
    EXPECT_EQ(api.get("/" + code).status, 302);
    // The question leaves no entry in the audit log, and neither did the sign-in or making the
    // link. Only an action carried out may appear there.
    EXPECT_TRUE(server.admin().auditLog({}).entries.empty());

    const auto [action, fields] = confirmForm(asked.body);
    EXPECT_EQ(action, "/links/" + code + "/delete");
    EXPECT_NE(fields.find("confirm=1"), std::string::npos) << fields;
    EXPECT_NE(fields.find("csrf=" + csrf), std::string::npos) << "the form carries the session's token";
    EXPECT_EQ(browser.post(action, "confirm=1&reason=x").status, 403)
        << "the confirmation needs the token too";
    EXPECT_EQ(server.admin().linkState(code), LinkState::Active);
    // Sends exactly what the page offers, token, reason and confirmation together. If the page
    // forgot one of them, this post would fail or the reason would be lost.
    EXPECT_EQ(browser.post(action, fields).status, 303);
    EXPECT_EQ(server.admin().linkState(code), LinkState::Deleted);
    EXPECT_EQ(server.admin().link(code)->reason, "owner asks") << "the reason rode through the question";
    EXPECT_EQ(browser.post("/links/nothere/delete", "csrf=" + csrf).status, 404);
    EXPECT_EQ(browser.post("/links/" + code + "/delete", "csrf=" + csrf).status, 404) << "deleted already";

    // Disabling is undone by enabling: it is not asked.
    const std::string other = server.shorten("http://example.com/not-asked");
    EXPECT_EQ(browser.post("/links/" + other + "/disable", "csrf=" + csrf).status, 303);
    EXPECT_EQ(server.admin().linkState(other), LinkState::Disabled);

    const std::string id = std::to_string(server.appKeyId);
    const HttpResult revoke = browser.post("/keys/" + id + "/revoke", "csrf=" + csrf);
    EXPECT_EQ(revoke.status, 200);
    EXPECT_NE(revoke.body.find("app (#" + id + ")"), std::string::npos);
    // The server starts with a single app key and this test adds none, so front() is that key.
    EXPECT_FALSE(server.store().listKeys().front().revoked) << "an unconfirmed revoke changes nothing";
    EXPECT_EQ(
        api.get("/short_url/shorten.json?source=" + server.appKey + "&url_long=http%3A%2F%2Fexample.com%2F")
            .status,
        200);
    const auto [revokeAction, revokeFields] = confirmForm(revoke.body);
    EXPECT_EQ(browser.post(revokeAction, revokeFields).status, 303);
    EXPECT_TRUE(server.store().listKeys().front().revoked);
    EXPECT_EQ(browser.post("/keys/9999/revoke", "csrf=" + csrf).status, 404);
}

TEST(Admin, TheAuditPageShowsWhoDidWhatFromWhereNewestFirst)
{
    // Only with trust_proxy does the log take the client's address from X-Real-IP. The disable
    // request sends the header and the block does not, so one log shows both sources.
    Running server([](AdminConfig &config) { config.trust_proxy = true; });
    const std::string code = server.shorten("http://example.com/audited");
    Browser browser(server.adminPort());
    ASSERT_EQ(browser.signIn(server.adminKey).status, 303);
    const std::string csrf = browser.csrf();
    EXPECT_EQ(browser
                  .post("/links/" + code + "/disable",
                      "csrf=" + csrf + "&reason=" + percentEncode("<script>x</script>"),
                      "X-Real-IP: 203.0.113.7\r\n")
                  .status,
        303);
    EXPECT_EQ(browser.post("/blocks", "csrf=" + csrf + "&host=evil.example&reason=malware").status, 200)
        << "a block answers with its page";
    // The command line writes to the same log.
    const Actor commandLine { AuditSource::CommandLine, "root", std::nullopt, "local" };
    // Goes to the store directly with an actor that marks the command line and has no admin key,
    // the way a change made outside the web page is recorded.
    ASSERT_TRUE(server.admin().unblockHost("evil.example", &commandLine));

    const HttpResult log = browser.get("/audit", "Accept-Language: en\r\n");
    EXPECT_EQ(log.status, 200);
    const std::string &html = log.body;
    // Positions in the page stand for the order of the rows. npos is the largest value, so a row
    // that is absent cannot pass as an earlier one: the comparisons below fail if either of the
    // first two is not found.
    const auto unblocked = html.find("<td>unblock host</td>");
    const auto blocked = html.find("<td>block host</td>");
    const auto disabled = html.find("<td>disable link</td>");
    ASSERT_NE(disabled, std::string::npos) << html;
    EXPECT_LT(unblocked, blocked) << "newest first";
    EXPECT_LT(blocked, disabled);
    EXPECT_NE(html.find("command line, user root"), std::string::npos);
    EXPECT_NE(html.find("admin key ops (#"), std::string::npos);
    EXPECT_NE(html.find("<td>203.0.113.7</td>"), std::string::npos) << "behind the proxy, its client";
    EXPECT_NE(html.find("<td>127.0.0.1</td>"), std::string::npos) << "no X-Real-IP: the peer";
    EXPECT_NE(html.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find(server.adminKey), std::string::npos) << "no key in the log";
    EXPECT_EQ(html.find(browser.cookies["vessaro_session"]), std::string::npos) << "no session token";

    // before takes an entry's id and lists what is older than it. Given the newest entry, the page
    // must lose the unblocking and keep the rest.
    const std::int64_t newest = server.admin().auditLog({}).entries.front().id;
    const HttpResult older = browser.get("/audit?before=" + std::to_string(newest));
    EXPECT_EQ(older.body.find("unblock host"), std::string::npos);
    EXPECT_NE(older.body.find("disable link"), std::string::npos);
}

// The language with the higher weight wins, and one without q counts as 1. English at 0.5 wins
// when Chinese is not asked for, but loses at 0.4 against 0.6. Only the whole subtag counts, so
// eng is not English, and an empty header leaves the page in Chinese.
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
    // Days are counted from 1 January 1970 as day 0. January to March fill 90 days, so day 90 is 1
    // April and day 100 is 11 April. Day 101 has no entry and must still get a bar, with 0.
    const std::string svg = admin::visitChart({ { 100, 4 }, { 102, 8 } }, 100, 102);
    EXPECT_NE(svg.find("<title>1970-04-11: 4</title>"), std::string::npos) << svg;
    EXPECT_NE(svg.find("<title>1970-04-12: 0</title>"), std::string::npos);
    EXPECT_NE(svg.find("height=\"76\""), std::string::npos) << "the busiest day is full height";
    // Readable without colour: the counts as text, named axes with their
    // ends, a text alternative, every value in a table.
    EXPECT_NE(svg.find("font-size=\"9\">8</text>"), std::string::npos) << svg;
    EXPECT_NE(svg.find("id=\"chart-y-name\">访问次数</text>"), std::string::npos);
    EXPECT_NE(svg.find(">1970-04-11</text>"), std::string::npos) << "the first day on the axis";
    EXPECT_NE(svg.find(">1970-04-13</text>"), std::string::npos) << "the last day on the axis";
    EXPECT_NE(svg.find("aria-labelledby=\"chart-title chart-desc\""), std::string::npos);
    // The total is 4 + 1500 = 1504. The axis shortens 1500 to 1.5k, while the description keeps
    // the full number.
    const std::string english = admin::visitChart({ { 100, 4 }, { 102, 1500 } }, 100, 102, true);
    EXPECT_NE(english.find(
                  "<desc id=\"chart-desc\">Visits per day, 1970-04-11 to 1970-04-13 (UTC): 1504 in all, most "
                  "on 1970-04-13: 1500.</desc>"),
        std::string::npos)
        << english;
    EXPECT_NE(english.find("font-size=\"9\">1.5k</text>"), std::string::npos);
    EXPECT_NE(english.find("<td>1970-04-12</td><td class=\"num\">0</td>"), std::string::npos);
    EXPECT_NE(english.find("id=\"chart-x-name\">Day (UTC)</text>"), std::string::npos);

    Running server;
    // Asked without signing in: the metrics need no session, unlike the pages.
    HttpClient admin(server.adminPort());
    const HttpResult metrics = admin.get("/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("vessaro_links_created_total"), std::string::npos);
}

// The reply to a sign-in posted straight to the admin page's handler, as if
// from client: the addresses of many clients without a socket each.
int signInFrom(
    AdminService &admin, const std::string &client, const std::string &key, const std::string &cookies = {})
{
    // The form's token must match the one in the sign-in cookie. Writing the same value in both
    // places stands in for fetching the page first.
    const std::string token(64, 'a');
    Request request { http::verb::post, "/login", 11 };
    // The handler is called directly, but it still looks at the Host header, so this must be a
    // name the listener accepts.
    request.set(http::field::host, "127.0.0.1:8081");
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.set(http::field::cookie, "vessaro_signin=" + token + (cookies.empty() ? "" : "; " + cookies));
    request.body() = "csrf=" + token + "&key=" + key;
    request.prepare_payload();
    // Shared with the callback, which may run after this function has given up waiting; the
    // promise then still exists.
    auto replied = std::make_shared<std::promise<int>>();
    // The second function given to Reply runs its work at once, on the thread that calls it, as
    // there is no connection here with a thread of its own.
    admin.handle(std::move(request), client,
        Reply([replied](Response res) { replied->set_value(res.result_int()); },
            [](std::function<void()> work) { work(); }));
    auto status = replied->get_future();
    if (status.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "no reply within 10 s";
        // 0 is no HTTP status, so the caller's comparison fails as well.
        return 0;
    }
    return status.get();
}

TEST(Admin, OthersWrongKeysFromItsAddressDoNotKeepOutABrowserThatSignedInBefore)
{
    Running server; // three wrong keys a minute from one address
    Browser own(server.adminPort());
    ASSERT_EQ(own.signIn(server.adminKey).status, 303);
    ASSERT_EQ(own.cookies.count("vessaro_device"), 1u);
    for (const std::string &set : own.lastSetCookies()) {
        if (!set.starts_with("vessaro_device="))
            continue;
        for (const char *attribute : { "HttpOnly", "SameSite=Strict", "Path=/login", "Max-Age=" })
            EXPECT_NE(set.find(attribute), std::string::npos) << set;
    }
    // The session goes and the device cookie stays, so this browser has to sign in again but can
    // show that it did so before.
    own.cookies.erase("vessaro_session");

    // Every local user, tunnel and proxy shares 127.0.0.1.
    Browser other(server.adminPort());
    // Three tries are refused as wrong and the other eight by the limit. The remainder keeps the
    // last digit to one place: i = 10 gives 0 again, and the key keeps its ten digits.
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(other.signIn("000000000" + std::to_string(i % 10)).status, i < 3 ? 403 : 429) << i;
    EXPECT_EQ(own.signIn(server.adminKey).status, 303) << "its device counts apart";
    Browser fresh(server.adminPort());
    EXPECT_EQ(fresh.signIn(server.adminKey).status, 429) << "a browser without the cookie, as before";

    // The device's own wrong keys fill its own bucket.
    own.cookies.erase("vessaro_session");
    // The device has an allowance of its own, also three. Once it is used up, even the right key
    // gets 429, so the cookie gives a separate count and not an unlimited one.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(own.signIn("111111111" + std::to_string(i)).status, 403) << i;
    EXPECT_EQ(own.signIn(server.adminKey).status, 429);
}

struct DeviceCase
{
    const char *name;
    // The cookie as the browser sends it, from the one the server gave.
    std::function<std::string(const std::string &, Running &)> change;
    // Status of the final sign-in with a right key: 303 if the cookie earned a separate count, 429
    // if it was ignored and the address's used-up limit applied.
    int status;
};

// GoogleTest prints a failing parameter through this. The name is enough to find the row, and the
// function in it has no readable form.
std::ostream &operator<<(std::ostream &out, const DeviceCase &c)
{
    return out << c.name;
}

class DeviceTable : public ::testing::TestWithParam<DeviceCase>
{
};

// A device cookie's four parts: admin key id, issued, name, signature.
std::vector<std::string> partsOf(const std::string &cookie)
{
    std::vector<std::string> parts;
    std::stringstream in(cookie);
    for (std::string p; std::getline(in, p, '.');)
        parts.push_back(p);
    EXPECT_EQ(parts.size(), 4u) << cookie;
    // A cookie with too few parts has already failed the check above. Filling up to four keeps the
    // callers' indices in range all the same.
    parts.resize(4);
    return parts;
}

std::string withPart(const std::string &cookie, std::size_t part, const std::string &value)
{
    // Replaces one part and leaves the rest, the signature included: part 1 of 7.1700.ab.cd set to
    // 5 gives 7.5.ab.cd. Changing any of the first three parts therefore also makes the signature
    // wrong.
    std::vector<std::string> parts = partsOf(cookie);
    parts.at(part) = value;
    std::string out;
    for (const std::string &p : parts)
        out += (out.empty() ? "" : ".") + p;
    return out;
}

// The device cookie c signed anew with secret, issued days_ago.
std::string signedDevice(const std::string &c, const std::string &secret, int days_ago)
{
    const std::vector<std::string> parts = partsOf(c);
    // Builds the signed text the way the server does: key id, time of issue in seconds and name,
    // joined by dots. The signature is the digest of that text with the word device before it. 366
    // days ago means 31,622,400 seconds less than now.
    const std::string named = parts[0] + "."
        + std::to_string(std::time(nullptr) - std::int64_t(days_ago) * 86400) + "." + parts[2];
    return named + "." + keyDigest(secret, "device " + named);
}

// The rows signed anew belong together. Signed now with the right secret the cookie counts, which
// shows that signedDevice makes valid ones; so the year-old row fails by its age alone and the
// next by its secret. In the last row the cookie stays as given and the admin key behind it is
// revoked.
INSTANTIATE_TEST_SUITE_P(Admin, DeviceTable,
    ::testing::Values(DeviceCase { "as_given", [](const std::string &c, Running &) { return c; }, 303 },
        DeviceCase { "signature_changed",
            [](const std::string &c, Running &) { return withPart(c, 3, std::string(64, '0')); }, 429 },
        DeviceCase { "name_changed",
            [](const std::string &c, Running &) { return withPart(c, 2, std::string(64, 'f')); }, 429 },
        DeviceCase {
            "other_admin_key", [](const std::string &c, Running &) { return withPart(c, 0, "999"); }, 429 },
        DeviceCase { "issued_later",
            [](const std::string &c, Running &) { return withPart(c, 1, "4000000000"); }, 429 },
        DeviceCase { "made_up", [](const std::string &, Running &) { return std::string("1.1.a.b"); }, 429 },
        DeviceCase { "a_year_old",
            [](const std::string &c, Running &) { return signedDevice(c, kKeySecret, 366); }, 429 },
        DeviceCase { "signed_with_another_secret",
            [](const std::string &c, Running &) { return signedDevice(c, std::string(32, 'x'), 0); }, 429 },
        DeviceCase { "signed_again_with_the_secret",
            [](const std::string &c, Running &) { return signedDevice(c, kKeySecret, 0); }, 303 },
        DeviceCase { "its_admin_key_revoked",
            [](const std::string &c, Running &server) {
                for (const AdminKey &k : server.admin().adminKeys())
                    if (k.label == "laptop")
                        server.admin().revokeAdminKey(k.id);
                return c;
            },
            429 }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(DeviceTable, OnlyACookieTheServerMadeForAnAdminKeyThatStandsCountsApart)
{
    Running server;
    // A second admin key signs the device in, so that revoking it leaves one to sign in with.
    const std::string deviceKey = newKey();
    server.admin().addAdminKey(keyDigest(kKeySecret, deviceKey), deviceKey.substr(8), "laptop");
    Browser own(server.adminPort());
    ASSERT_EQ(own.signIn(deviceKey).status, 303);
    own.cookies.erase("vessaro_session");
    Browser other(server.adminPort());
    // Uses up the allowance of the shared address. From here a sign-in from it succeeds only if
    // the device cookie gives the browser a count of its own.
    for (int i = 0; i < 3; ++i)
        other.signIn("000000000" + std::to_string(i));
    own.cookies["vessaro_device"] = GetParam().change(own.cookies["vessaro_device"], server);
    // Signs in with the server's first admin key, not with the one that made the cookie. That key
    // still stands in the revoked case, so the 429 there comes from the cookie and not from a
    // refused key.
    EXPECT_EQ(own.signIn(server.adminKey).status, GetParam().status);
}

// Two limits apply, one for each address and one for all together. The ceiling is what stops many
// addresses that each stay within their own limit.
TEST(Admin, PastTheCeilingOfAllAddressesNoKeyIsTriedButFromADeviceThatSignedInBefore)
{
    Running server([](AdminConfig &c) { c.key_failures_per_minute_total = 20; });
    Browser own(server.adminPort());
    ASSERT_EQ(own.signIn(server.adminKey).status, 303);
    const std::string device = "vessaro_device=" + own.cookies["vessaro_device"];
    AdminService &admin = server.adminService();
    // Seven addresses, three wrong keys each: the twentieth reaches the ceiling.
    for (int i = 0; i < 21; ++i)
        EXPECT_EQ(signInFrom(admin, "192.0.2." + std::to_string(i / 3), "000000000" + std::to_string(i % 10)),
            i < 20 ? 403 : 429)
            << i;
    EXPECT_EQ(signInFrom(admin, "198.51.100.1", "0000000001"), 429) << "a wrong key is not tried";
    EXPECT_EQ(signInFrom(admin, "198.51.100.2", server.adminKey), 429) << "nor a right one";
    EXPECT_EQ(signInFrom(admin, "198.51.100.3", server.adminKey, device), 303) << "but the device's";
    // 403 and not 429: with the device cookie the key is really tried and found wrong, even past
    // the ceiling.
    EXPECT_EQ(signInFrom(admin, "198.51.100.4", "0000000001", device), 403);
}

// host is the Host header as sent, listen the address the server is bound to, and ours whether the
// request may be served.
struct HostCase
{
    const char *name;
    std::string host;
    std::string listen;
    bool ours;
};

std::ostream &operator<<(std::ostream &out, const HostCase &c)
{
    return out << c.name;
}

class HostTable : public ::testing::TestWithParam<HostCase>
{
};

// The port may be absent or differ, as through a tunnel, but must be a number if there is a colon.
// Names are compared whole and without regard to case, so one that merely starts like an accepted
// name fails. Listening on all addresses admits any literal address, but still no unknown name.
INSTANTIATE_TEST_SUITE_P(Admin, HostTable,
    ::testing::Values(HostCase { "ipv4_loopback_with_port", "127.0.0.1:8081", "127.0.0.1", true },
        HostCase { "ipv4_loopback_without_port", "127.0.0.1", "127.0.0.1", true },
        HostCase { "localhost", "localhost:8081", "127.0.0.1", true },
        HostCase { "localhost_in_capitals", "LocalHost:8081", "127.0.0.1", true },
        HostCase { "ipv6_loopback", "[::1]:8081", "127.0.0.1", true },
        HostCase { "a_tunnel_on_another_port", "localhost:9000", "127.0.0.1", true },
        HostCase { "a_name_the_operator_allows", "Admin.Example.com", "127.0.0.1", true },
        HostCase { "the_listen_address", "192.0.2.5:8081", "192.0.2.5", true },
        HostCase { "any_literal_when_listening_on_all", "198.51.100.7:8081", "0.0.0.0", true },
        HostCase { "any_ipv6_literal_when_listening_on_all", "[2001:db8::7]:8081", "::", true },
        HostCase { "a_rebound_name", "evil.test:8081", "127.0.0.1", false },
        HostCase { "a_rebound_name_without_port", "evil.test", "127.0.0.1", false },
        HostCase { "a_name_that_starts_like_ours", "127.0.0.1.evil.test:8081", "127.0.0.1", false },
        HostCase { "localhost_under_a_name", "localhost.evil.test", "127.0.0.1", false },
        HostCase { "a_literal_not_ours", "10.9.8.7:8081", "127.0.0.1", false },
        HostCase { "a_name_when_listening_on_all", "evil.test:8081", "0.0.0.0", false },
        HostCase { "a_port_that_is_no_number", "127.0.0.1:80a", "127.0.0.1", false },
        HostCase { "an_empty_port", "localhost:", "127.0.0.1", false },
        HostCase { "ipv6_unbracketed", "::1", "127.0.0.1", false },
        HostCase { "text_after_the_bracket", "[::1]x", "127.0.0.1", false },
        HostCase { "empty", "", "127.0.0.1", false }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(HostTable, OnlyNamesOfThisListenerAreServed)
{
    const HostCase &row = GetParam();
    // The allowed name is given in small letters, while the table's row has it in mixed case.
    EXPECT_EQ(isOwnHost(row.host, row.listen, { "admin.example.com" }), row.ours);
}

TEST(Admin, ARequestForAnotherHostGets421AndNothingElse)
{
    Running server;
    HttpClient admin(server.adminPort());
    for (const std::string path : { "/metrics", "/login", "/" }) {
        // Written out by hand because the Host header has to differ from the address connected to.
        // The port in it is the right one, so the name alone causes the refusal.
        const auto refused = admin.raw("GET " + path
            + " HTTP/1.1\r\nHost: evil.test:" + std::to_string(server.adminPort()) + "\r\n\r\n");
        ASSERT_TRUE(refused) << path;
        EXPECT_EQ(refused->status, 421) << path;
        EXPECT_TRUE(refused->body.empty()) << path;
        EXPECT_FALSE(refused->has("set-cookie")) << path;
    }
    EXPECT_EQ(admin.get("/metrics").status, 200) << "as a browser at 127.0.0.1:port asks";
}

TEST(Admin, TheRateFormTakesWhatTheCommandLineTakes)
{
    Running server;
    Browser browser(server.adminPort());
    ASSERT_EQ(browser.signIn(server.adminKey).status, 303);
    const std::string csrf = browser.csrf();
    const std::string id = std::to_string(server.appKeyId);
    // The first rows are all refused, so a known rate must be in place for the check that it was
    // kept. It also makes sure that the optional read in the loop holds a value.
    server.store().setKeyRate(server.appKeyId, 7.0, 7.0);
    const struct
    {
        const char *rate;
        // The accepted rates are 0 and the range from 0.001 to 1000000000, both ends included:
        // 0.0009 and 1e10 lie just outside. Numbers that are not finite, negative numbers and
        // words are refused.
        std::optional<double> stored; // nothing: refused, the rate kept
    } rows[] = { { "nan", {} }, { "NaN", {} }, { "inf", {} }, { "-inf", {} }, { "1e-300", {} },
        { "0.0009", {} }, { "-1", {} }, { "1e10", {} }, { "fast", {} }, { "0.001", 0.001 }, { "2.5", 2.5 },
        { "1000000000", 1e9 }, { "0", 0.0 } };
    for (const auto &row : rows) {
        // Read anew for each row, because an accepted row changes the rate the next one starts
        // from.
        const double before = *server.store().findKey(keyDigest(kKeySecret, server.appKey))->rate_per_second;
        const HttpResult r
            = browser.post("/keys/" + id + "/rate", "csrf=" + csrf + "&rate=" + row.rate + "&burst=1");
        EXPECT_EQ(r.status, row.stored ? 303 : 400) << row.rate;
        EXPECT_EQ(server.store().findKey(keyDigest(kKeySecret, server.appKey))->rate_per_second,
            row.stored ? *row.stored : before)
            << row.rate;
        // The same text goes through the function directly, where an empty optional means refused.
        // Form and command line would differ here if one of them had a rule of its own.
        EXPECT_EQ(rateFromText(row.rate), row.stored) << "the command line's rule, " << row.rate;
    }
}

} // namespace
} // namespace vessaro::server
