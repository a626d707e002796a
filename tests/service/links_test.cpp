// Links people manage, on both engines: the QR codes of short URLs (decoded by
// a real reader, zbarimg), chosen names and ends, and the audit log the admin
// page and the command line write alike.

#include "admin/admin_service.h"
#include "api/keys.h"
#include "api/qr_code.h"
#include "api/service.h"
#include "store/admin_store.h"
#include "store/postgres/postgres_store.h"
#include "store/sqlite/sqlite_store.h"

#include "postgres_database.h"
#include "process.h"

#include <sqlite3.h>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <thread>

namespace vessaro::server {
namespace {

// The two databases under test. INSTANTIATE_TEST_SUITE_P runs a TEST_P body once per value, SetUp
// opens the stores that match, and the tests then reach both engines through the same Store and
// AdminStore interfaces. Only rawExec and commandDatabase need to know again which engine it is.
enum class Engine { Sqlite, Postgres };

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Engine's namespace;
// failure messages then show the engine by name instead of as a raw value.
void PrintTo(Engine engine, std::ostream *out)
{
    *out << (engine == Engine::Sqlite ? "SQLite" : "PostgreSQL");
}

// Becomes the last part of the test's name, as in Engines/LinksTest.X/SQLite. GoogleTest accepts
// only letters, digits and underscores there, so a new engine's name can hold no space or hyphen.
std::string engineName(const ::testing::TestParamInfo<Engine> &info)
{
    return info.param == Engine::Sqlite ? "SQLite" : "PostgreSQL";
}

// A reply copied out of its Response, so that tests can compare plain values. A status of 0 means
// that no reply came in time, which matches none of the statuses the tests expect.
struct Answer
{
    int status = 0;
    std::string body;
    // Stays 0 for a success and for error replies that are not JSON, such as an HTML page.
    int error = 0; // the error number of an error reply
    std::string type;
    std::string cacheControl;
    std::string etag;
};

const std::string kPublicUrl = "http://s.example";

// A Service on a fresh database of the engine, with one key; asked without a
// socket (the handler is a plain function from request to reply).
class LinksTest : public ::testing::TestWithParam<Engine>
{
protected:
    // Builds from the bottom up: database, the two stores over it, tables, key, service. When no
    // cluster is there the skip leaves the members empty; GoogleTest still calls TearDown, which
    // copes because resetting an empty member does nothing.
    void SetUp() override
    {
        if (GetParam() == Engine::Postgres) {
            if (!test::postgresCluster())
                GTEST_SKIP() << test::noPostgresCluster("the PostgreSQL rows");
            m_postgres.emplace("links_test");
            m_store = openPostgresStore(m_postgres->conninfo());
            m_admin = openPostgresAdminStore(m_postgres->conninfo());
        } else {
            m_store = openSqliteStore((m_dir.path() / "links.db").string());
            m_admin = openSqliteAdminStore((m_dir.path() / "links.db").string());
        }
        // Must come before addKey, which writes to the tables. It runs through m_store alone, and
        // the admin store works on the same database.
        m_store->migrate();
        ServiceConfig config;
        config.access_log = nullptr;
        config.error_log = nullptr;
        config.key_secret = std::string(32, 'q');
        config.public_url = kPublicUrl;
        // A bare pointer: m_admin keeps ownership and has to outlive the service.
        config.admin_store = m_admin.get();
        m_key = "5678901234";
        // The store is given the digest made with key_secret, while requests carry the plain key
        // as their source. The service has to be configured with that same secret, or it could not
        // match the two.
        m_keyId = m_store->addKey(keyDigest(config.key_secret, m_key), "34", "owner").id;
        m_service.emplace(*m_store, config);
    }

    void TearDown() override
    {
        // The reverse of SetUp: the service holds on to both stores, and the stores have the
        // database open, so the service goes first and the PostgreSQL database last. The directory
        // with the SQLite file goes later still, with the fixture itself.
        m_service.reset();
        m_admin.reset();
        m_store.reset();
        m_postgres.reset();
    }

    // Sends one GET through the handler and waits for its reply. It touches no fixture member but
    // the service, and has a promise of its own per call, so several threads may call it at once.
    // An empty if_none_match sends no such header at all.
    Answer ask(const std::string &target, const std::string &if_none_match = {})
    {
        // Shared with the callback, so that a reply arriving after the wait below has given up
        // still finds a live promise to set.
        auto done = std::make_shared<std::promise<Response>>();
        auto reply = done->get_future();
        Request request { http::verb::get, target, 11 };
        request.set(http::field::host, "s.example");
        if (!if_none_match.empty())
            request.set(http::field::if_none_match, if_none_match);
        // The second function given to Reply runs handed-over work on the spot, in the thread that
        // hands it over, so no event loop is needed here.
        m_service->handle(std::move(request), "127.0.0.1",
            Reply([done](Response res) { done->set_value(std::move(res)); },
                [](std::function<void()> work) { work(); }));
        // The limit turns a reply that is never sent into a failed test instead of a hang.
        // ADD_FAILURE is used because GoogleTest's ASSERT macros work only in functions that
        // return void.
        if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << target << " got no reply";
            return {};
        }
        const Response res = reply.get();
        Answer answer { int(res.result_int()), res.body(), 0, std::string(res[http::field::content_type]),
            std::string(res[http::field::cache_control]), std::string(res[http::field::etag]) };
        // Only JSON errors carry a number; at() throws if the body lacks error.code, which fails
        // the test too. The pages a visitor sees for a link that has ended are told apart by their
        // text instead.
        if (answer.status >= 400 && answer.type.starts_with("application/json"))
            answer.error = int(boost::json::parse(answer.body).at("error").at("code").as_int64());
        return answer;
    }

    // A new link of the key; its code.
    std::string shorten(const std::string &url, const std::string &extra = {})
    {
        // The URL goes into the query as it is, so the caller must escape what would end or change
        // the parameter, such as "&", "#" or "+". A value for extra starts with its own "&".
        const Answer made = ask("/short_url/shorten.json?source=" + m_key + "&url_long=" + url + extra);
        // On failure the test is marked failed and an empty code returned, since ASSERT cannot be
        // used here. A caller that would be misled by an empty code checks for it.
        EXPECT_EQ(made.status, 200) << made.body;
        if (made.status != 200)
            return {};
        const std::string shortUrl(boost::json::parse(made.body).at("url_short").as_string());
        return shortUrl.substr(kPublicUrl.size() + 1);
    }

    // What zbarimg reads in an image file: the text of its one code.
    std::string decoded(const std::string &image, const std::string &name)
    {
        const auto path = m_dir.path() / name;
        // The stream is a temporary, destroyed at the end of this statement; that closes and
        // flushes the file before zbarimg opens it.
        std::ofstream(path, std::ios::binary) << image;
        const test::ProcessResult r = test::runProcess({ "/usr/bin/zbarimg", "--raw", "-q", path.string() });
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string text = r.out;
        // zbarimg ends the text with a line break, which is not part of the code's content and
        // would spoil an exact comparison.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }

    // Runs fixed SQL on the test's database behind the service's back.
    void rawExec(const std::string &sql)
    {
        if (GetParam() == Engine::Postgres)
            return test::postgresExec(sql, m_postgres->conninfo());
        // A second connection to the file the stores have open. The service is not told of the
        // change, so whatever it already holds in memory stays as it was.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((m_dir.path() / "links.db").c_str(), &db), SQLITE_OK);
        char *error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
        // The message is allocated by SQLite and must be released by it; after a success the
        // pointer is still null, which sqlite3_free accepts.
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // The --database setting of an operator's command for the test's database.
    std::string commandDatabase() const
    {
        // m_postgres is set only in the PostgreSQL runs, so it also tells which engine this is.
        return m_postgres ? m_postgres->url() : "sqlite:" + (m_dir.path() / "links.db").string();
    }

    // The request that shorten() makes, for tests that expect a refusal or want the whole reply:
    // shorten() itself fails the test on any status but 200.
    std::string shortenTarget(const std::string &url, const std::string &extra = {}) const
    {
        return "/short_url/shorten.json?source=" + m_key + "&url_long=" + url + extra;
    }

    // Declared first and so destroyed last. It holds the SQLite file, and on both engines the
    // images written for zbarimg.
    test::TempDir m_dir;
    std::optional<test::PostgresDatabase> m_postgres;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<AdminStore> m_admin;
    // Optional because it can be built only once the stores and the key exist.
    std::optional<Service> m_service;
    std::string m_key;
    // The id the store gave m_key, needed because Store::link looks a link up under its key.
    std::int64_t m_keyId = 0;
};

INSTANTIATE_TEST_SUITE_P(Engines, LinksTest, ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

// The modules a PNG of ours shows: the centre pixel of each module, past the quiet zone.
QrModules modulesOfPng(const std::string &png_bytes)
{
    // Uses libpng's simplified API, which wants the structure zeroed and its version set before
    // reading begins. An image that cannot be read gives a default QrModules.
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png_bytes.data(), png_bytes.size()))
        return {};
    // Asks libpng to convert to one grey byte per pixel, whatever the file holds. The buffer is
    // then width times height bytes without padding, which the index y * width + x below relies
    // on.
    image.format = PNG_FORMAT_GRAY;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return {};
    QrModules modules;
    // Were a module 8 pixels and the quiet zone 4 modules, an image 264 pixels wide would be 33
    // modules across, 25 without the border, and the first module would be sampled at pixel 4 * 8
    // + 4 = 36. The centre is taken to stay clear of the module's edges.
    const int side = int(image.width) / kQrPixelsPerModule;
    modules.width = side - 2 * kQrQuietModules;
    for (int y = 0; y < modules.width; ++y) {
        for (int x = 0; x < modules.width; ++x) {
            const int px = (x + kQrQuietModules) * kQrPixelsPerModule + kQrPixelsPerModule / 2;
            const int py = (y + kQrQuietModules) * kQrPixelsPerModule + kQrPixelsPerModule / 2;
            modules.dark.push_back(pixels[std::size_t(py) * image.width + std::size_t(px)] < 128);
        }
    }
    return modules;
}

// The modules an SVG of ours draws: its viewBox less the quiet zone, and each
// run "Mx yhNv1h-Nz" of its path.
QrModules modulesOfSvg(const std::string &svg)
{
    std::smatch box;
    // Only a square viewBox is accepted, since a QR code has as many rows as columns.
    if (!std::regex_search(svg, box, std::regex("viewBox=\"0 0 (\\d+) (\\d+)\"")) || box[1] != box[2])
        return {};
    QrModules modules;
    // One unit of the viewBox is one module, so taking the border off both sides leaves the grid.
    // It starts all light, and the runs below darken it.
    modules.width = std::stoi(box[1]) - 2 * kQrQuietModules;
    modules.dark.assign(std::size_t(modules.width) * std::size_t(modules.width), false);
    std::smatch path;
    // The space before the d keeps the pattern from matching the end of another attribute, such as
    // id="...".
    if (!std::regex_search(svg, path, std::regex(" d=\"([^\"]*)\"")))
        return {};
    const std::string d = path[1];
    // A run is a rectangle one module high: right by N, down 1, back by N, closed. With a quiet
    // zone of 4, "M4 4h7v1h-7z" would darken columns 0 to 6 of row 0.
    const std::regex run("M(\\d+) (\\d+)h(\\d+)v1h-(\\d+)z");
    std::size_t covered = 0;
    for (auto it = std::sregex_iterator(d.begin(), d.end(), run); it != std::sregex_iterator(); ++it) {
        const int x = std::stoi((*it)[1]) - kQrQuietModules;
        const int y = std::stoi((*it)[2]) - kQrQuietModules;
        const int n = std::stoi((*it)[3]);
        // The way back must be as long as the way out, and the run must lie inside the grid; this
        // check also keeps the writes below within the vector.
        if ((*it)[4] != (*it)[3] || x < 0 || y < 0 || x + n > modules.width || y >= modules.width)
            return {};
        for (int i = 0; i < n; ++i)
            modules.dark[std::size_t(y) * std::size_t(modules.width) + std::size_t(x + i)] = true;
        // The iterator skips text that does not match without a word. Adding up the matched
        // lengths (12 for the run "M4 4h7v1h-7z") and comparing with the whole path shows whether
        // anything was skipped.
        covered += std::size_t(it->length());
    }
    if (covered != d.size())
        return {}; // something in the path that is not a run
    return modules;
}

TEST_P(LinksTest, QrCodesDecodeToTheShortUrlAndAreCacheable)
{
    const std::string code = shorten("https://qr.example/a/long/path?with=query");
    ASSERT_FALSE(code.empty());
    const std::string shortUrl = kPublicUrl + "/" + code;

    const Answer png = ask("/" + code + "/qr.png");
    ASSERT_EQ(png.status, 200) << png.body;
    EXPECT_EQ(png.type, "image/png");
    EXPECT_EQ(png.cacheControl, "public, max-age=86400");
    // An empty tag would make ask() leave out If-None-Match, and the request for a 304 further
    // down would then test nothing.
    ASSERT_FALSE(png.etag.empty());
    EXPECT_EQ(decoded(png.body, "qr.png"), shortUrl);

    const Answer svg = ask("/" + code + "/qr.svg");
    ASSERT_EQ(svg.status, 200) << svg.body;
    EXPECT_EQ(svg.type, "image/svg+xml");
    EXPECT_EQ(svg.cacheControl, "public, max-age=86400");
    // The two pictures of one link need different tags, or a client could be told that its PNG is
    // still good when it asks about the SVG.
    EXPECT_NE(svg.etag, png.etag);
    // The SVG's grid is the PNG's, module for module; drawn again by our own
    // rasteriser it reads as the short URL too.
    const QrModules fromSvg = modulesOfSvg(svg.body);
    const QrModules fromPng = modulesOfPng(png.body);
    // The smallest QR code is 21 modules wide, so a smaller grid means the SVG was not understood
    // and comparing it would prove little.
    ASSERT_GT(fromSvg.width, 20);
    EXPECT_EQ(fromSvg.width, fromPng.width);
    EXPECT_EQ(fromSvg.dark, fromPng.dark);
    EXPECT_EQ(decoded(qrPng(fromSvg), "from-svg.png"), shortUrl);

    // Asked again with the tag it was given: 304, nothing drawn.
    const Answer again = ask("/" + code + "/qr.png", png.etag);
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
    EXPECT_EQ(again.etag, png.etag);
    EXPECT_EQ(ask("/" + code + "/qr.png", svg.etag).status, 200) << "another picture's tag";
}

// One request and the status it must get. A row with an empty state gets a fresh link too, but its
// path does not use that link's code.
struct QrCase
{
    const char *name;
    const char *path; // CODE stands for the link's code
    const char *state; // "active", "disabled", "deleted" or "" for no link at all
    int status;
};

TEST_P(LinksTest, QrCodesOfLinksThatAreNotThereAnswerAsTheRedirectDoes)
{
    const QrCase cases[] = {
        { "no such code", "/Zz9Zz9Z/qr.png", "", 404 },
        { "no such code, svg", "/Zz9Zz9Z/qr.svg", "", 404 },
        { "disabled", "/CODE/qr.png", "disabled", 410 },
        { "disabled, svg", "/CODE/qr.svg", "disabled", 410 },
        { "deleted", "/CODE/qr.svg", "deleted", 404 },
        { "another picture", "/CODE/qr.gif", "active", 404 },
        { "no code", "//qr.png", "", 404 },
    };
    int n = 0;
    for (const QrCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A URL of its own per row: shortening the same URL again returns the same code, and a row
        // would then inherit the disabled or deleted state of an earlier one.
        const std::string code = shorten("https://qr.example/case/" + std::to_string(++n));
        ASSERT_FALSE(code.empty());
        if (std::string(c.state) == "disabled") {
            ASSERT_TRUE(m_admin->setLinkState(code, LinkState::Disabled, "test"));
        }
        if (std::string(c.state) == "deleted") {
            ASSERT_TRUE(m_admin->setLinkState(code, LinkState::Deleted, "test"));
        }
        // As the admin page does; other instances hear of it through the store.
        m_service->forgetLink(code);
        const std::string path = std::regex_replace(c.path, std::regex("CODE"), code);
        // Asked for the row's own link, to compare with below. Rows that expect 404 are left out
        // of that comparison: the "another picture" row has a live link that redirects, while its
        // .gif path does not exist.
        const Answer redirect = ask("/" + code);
        const Answer qr = ask(path);
        EXPECT_EQ(qr.status, c.status) << qr.body;
        EXPECT_NE(qr.type, "image/png");
        EXPECT_EQ(qr.cacheControl.find("public"), std::string::npos) << "an error is not kept";
        if (std::string(c.path).starts_with("/CODE/qr.") && c.status != 404) {
            EXPECT_EQ(qr.status, redirect.status) << "the redirect's rule";
        }
    }
}

// One shorten request: what is added to the query, and the status and error number expected. An
// error of 0 stands for a success.
struct ParameterCase
{
    const char *name;
    const char *extra; // appended to a shorten's query
    int status;
    int error;
};

TEST_P(LinksTest, ShortenParametersAnswerAsTheTableSays)
{
    // A named string, because the row keeps only its c_str(); a temporary would leave that pointer
    // dangling.
    static const std::string longest = "&alias=" + std::string(64, 'a');
    // Rows sit on both sides of the limits: 2, 3, 64 and 65 characters for an alias. "qr" gets 70
    // like "ab", being too short, while reserved words of allowed length get 71. A time gets 73 if
    // it is not a valid UTC time and 74 if it is past; +00:00 counts as UTC. The largest
    // max_visits does not fit in 64 bits. The rows share one database, so an alias expected to
    // succeed must not appear in two rows: the second would be taken by another URL.
    const ParameterCase cases[] = {
        { "alias", "&alias=my-link_1", 200, 0 },
        { "alias of three", "&alias=abc", 200, 0 },
        { "alias of 64", longest.c_str(), 200, 0 },
        { "alias of 65", "&alias=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 400,
            70 },
        { "alias of two", "&alias=ab", 400, 70 },
        { "alias with a dot", "&alias=a.b.c", 400, 70 },
        { "alias with a slash", "&alias=a%2Fbc", 400, 70 },
        { "alias empty", "&alias=", 400, 70 },
        { "alias of a route", "&alias=admin", 400, 71 },
        { "alias of a route, other case", "&alias=HealthZ", 400, 71 },
        { "alias qr", "&alias=qr", 400, 70 },
        { "alias api", "&alias=api", 400, 71 },
        { "expires", "&expires=2999-01-31T12:00:00Z", 200, 0 },
        { "expires with fraction and offset", "&expires=2999-01-31t12:00:00.25%2B00:00", 200, 0 },
        { "expires past", "&expires=2001-01-31T12:00:00Z", 400, 74 },
        { "expires malformed", "&expires=tomorrow", 400, 73 },
        { "expires not UTC", "&expires=2999-01-31T12:00:00%2B02:00", 400, 73 },
        { "expires no zone", "&expires=2999-01-31T12:00:00", 400, 73 },
        { "expires 30 February", "&expires=2999-02-30T12:00:00Z", 400, 73 },
        { "expires empty", "&expires=", 400, 73 },
        { "max_visits", "&max_visits=5", 200, 0 },
        { "max_visits zero", "&max_visits=0", 400, 75 },
        { "max_visits negative", "&max_visits=-1", 400, 75 },
        { "max_visits not a number", "&max_visits=5x", 400, 75 },
        { "max_visits too large", "&max_visits=99999999999999999999", 400, 75 },
        { "all three", "&alias=every-thing&expires=2999-01-31T12:00:00Z&max_visits=9", 200, 0 },
    };
    int n = 0;
    for (const ParameterCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = ask(shortenTarget("https://params.example/" + std::to_string(++n), c.extra));
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(a.error, c.error) << a.body;
    }
}

TEST_P(LinksTest, AnAliasIsItsOwnLinkAndTakenByAnotherUrlIs409)
{
    const std::string alias = "Spring_sale-2027";
    const std::string code = shorten("https://shop.example/sale", "&alias=" + alias);
    EXPECT_EQ(code, alias);
    EXPECT_EQ(shorten("https://shop.example/sale", "&alias=" + alias), alias) << "same URL, same alias";
    // Error 72 is the number for a name already in use; the command line prints the same one.
    const Answer taken = ask(shortenTarget("https://shop.example/other", "&alias=" + alias));
    EXPECT_EQ(taken.status, 409) << taken.body;
    EXPECT_EQ(taken.error, 72);
    const Answer otherCase = ask(shortenTarget("https://shop.example/other", "&alias=spring_sale-2027"));
    EXPECT_EQ(otherCase.status, 200) << "names are case-sensitive: " << otherCase.body;

    // It redirects, its visits are counted (a name too long to pack too), and
    // its QR code reads as its short URL.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ask("/" + alias).status, 302);
    // Visits gather in memory first. The pending count has to be read before the flush, which
    // moves it to the store where the next lines look for it.
    EXPECT_EQ(m_service->visits().pending(alias).count, 3);
    ASSERT_TRUE(m_service->visits().flush());
    const auto link = m_store->link(m_keyId, alias);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->visits, 3);
    const Answer info = ask("/api/links/" + alias + "?source=" + m_key);
    EXPECT_EQ(info.status, 200) << info.body;
    const Answer png = ask("/" + alias + "/qr.png");
    ASSERT_EQ(png.status, 200);
    EXPECT_EQ(decoded(png.body, "alias.png"), kPublicUrl + "/" + alias);

    // A code given out is never an alias.
    const std::string plain = shorten("https://shop.example/plain");
    // Generated codes and chosen names share one namespace, since both are looked up as the path
    // of a short URL.
    const Answer onCode = ask(shortenTarget("https://shop.example/third", "&alias=" + plain));
    EXPECT_EQ(onCode.status, 409) << onCode.body;
}

TEST_P(LinksTest, APlainShortenNeverGetsALinkMadeForItsOwnPurpose)
{
    const std::string url = "https://dedupe.example/page";
    // The links with a name or an end are made before the plain one, so that the plain shorten
    // finds four links to the same URL that it might wrongly reuse.
    const std::string aliased = shorten(url, "&alias=dedupe-me");
    const std::string ending = shorten(url, "&max_visits=2");
    const std::string endingAgain = shorten(url, "&max_visits=2");
    const std::string expiring = shorten(url, "&expires=2999-01-01T00:00:00Z");
    const std::string plain = shorten(url);
    // A set drops duplicates, so a code given out twice would leave fewer than five. Even the two
    // requests with the same max_visits must differ, as sharing a link would mean sharing its
    // allowance.
    const std::set<std::string> codes { aliased, ending, endingAgain, expiring, plain };
    EXPECT_EQ(codes.size(), 5u) << "each shorten with an end makes its own link";
    EXPECT_EQ(shorten(url), plain) << "and a plain one keeps its own";
    // The command line test cuts its codes out at this length.
    EXPECT_EQ(ending.size(), 7u);
}

TEST_P(LinksTest, ALinkEndsAfterItsMostVisitsWith410AndAPageSayingSo)
{
    const std::string code = shorten("https://limited.example/", "&max_visits=3");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ask("/" + code).status, 302) << i;
    const Answer ended = ask("/" + code);
    EXPECT_EQ(ended.status, 410);
    // An ended link and a disabled one both answer 410, so only the page's text tells the visitor
    // which it is.
    EXPECT_NE(ended.body.find("ended"), std::string::npos) << ended.body;
    EXPECT_EQ(ended.body.find("disabled"), std::string::npos) << "not taken down";
    EXPECT_EQ(ask("/" + code + "/qr.svg").status, 410);
    // Written and read again from the store, it stays ended.
    ASSERT_TRUE(m_service->visits().flush());
    EXPECT_EQ(ask("/" + code).status, 410);
    // Still 3: neither the refused visit nor the request for the QR code before the flush was
    // counted.
    EXPECT_EQ(m_store->link(m_keyId, code)->visits, 3);
}

TEST_P(LinksTest, ConcurrentVisitsNeverPassTheMostOnOneInstance)
{
    // Six visitors with 15 visits each make 90 requests for 40 places, so the limit is reached
    // while the threads still compete: 40 must pass and 50 must be refused.
    const std::string code = shorten("https://limited.example/busy", "&max_visits=40");
    std::atomic<int> passed { 0 };
    std::atomic<int> ended { 0 };
    std::vector<std::thread> visitors;
    for (int t = 0; t < 6; ++t) {
        // The thread number is captured by value because the loop goes on changing t; the rest is
        // captured by reference, which holds because the threads are joined before those locals
        // go.
        visitors.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                // Whatever is not a redirect counts as ended. The first thread also flushes at its
                // visits 0, 4, 8 and 12, so counts move from memory to the store while others
                // visit; a visit lost from sight in that move would let a 41st through.
                const int status = ask("/" + code).status;
                (status == 302 ? passed : ended)++;
                // Writes of the visits meanwhile, as the writer's second does.
                if (t == 0 && i % 4 == 0)
                    m_service->visits().flush();
            }
        });
    }
    for (auto &v : visitors)
        v.join();
    EXPECT_EQ(passed.load(), 40);
    EXPECT_EQ(ended.load(), 6 * 15 - 40);
    ASSERT_TRUE(m_service->visits().flush());
    // The stored count must agree with the redirects handed out, so no visit was written twice or
    // dropped by the flushes in between.
    EXPECT_EQ(m_store->link(m_keyId, code)->visits, 40);
}

TEST_P(LinksTest, ALinkPastItsTimeAnswers410Ended)
{
    const std::string code = shorten("https://timed.example/", "&expires=2999-01-01T00:00:00Z");
    // Not visited before its time is changed, so the service first reads it with the new end. The
    // other link covers the case where the old end is already in memory.
    const std::string untouched = shorten("https://timed.example/other", "&expires=2999-01-01T00:00:00Z");
    EXPECT_EQ(ask("/" + code).status, 302);
    // Its time moved into the past behind the service's back, as if it had come.
    rawExec("UPDATE links SET expires = 1000 WHERE code = '" + untouched + "'");
    const Answer ended = ask("/" + untouched);
    EXPECT_EQ(ended.status, 410);
    EXPECT_NE(ended.body.find("ended"), std::string::npos) << ended.body;
    EXPECT_EQ(ask("/" + untouched + "/qr.png").status, 410);
    // One read already (its end kept in memory) finds it ended once its visits are written.
    rawExec("UPDATE links SET expires = 1000 WHERE code = '" + code + "'");
    ASSERT_TRUE(m_service->visits().flush());
    EXPECT_EQ(ask("/" + code).status, 410);
    // Disabled, it says so instead.
    ASSERT_TRUE(m_admin->setLinkState(untouched, LinkState::Disabled, "test"));
    m_service->forgetLink(untouched);
    EXPECT_NE(ask("/" + untouched).body.find("disabled"), std::string::npos);
}

TEST_P(LinksTest, LinksAddOnTheCommandLineMakesTheSame)
{
    // Runs the real server binary as a process of its own. The database setting goes last, so that
    // a test lists only the command's own words.
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), VESSARO_SERVER_PATH);
        args.push_back("--database");
        args.push_back(commandDatabase());
        return test::runProcess(args);
    };
    const test::ProcessResult made
        = run({ "links", "add", "https://cli.example/a", "--alias", "cli-name", "--max-visits", "2" });
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.out, "cli-name https://cli.example/a\n");
    // The link was written by another process and the service was not told, yet it must find it
    // and keep its limit of 2: two redirects, then 410.
    EXPECT_EQ(ask("/cli-name").status, 302);
    EXPECT_EQ(ask("/cli-name").status, 302);
    EXPECT_EQ(ask("/cli-name").status, 410);

    // Exit code 1 means the command was understood but the link refused, as with a taken name here
    // or the ftp URL below; exit code 2 means the arguments themselves were wrong.
    const test::ProcessResult taken = run({ "links", "add", "https://cli.example/b", "--alias", "cli-name" });
    EXPECT_EQ(taken.exit_code, 1);
    EXPECT_NE(taken.err.find("72"), std::string::npos) << taken.err;
    const test::ProcessResult again = run({ "links", "add", "https://cli.example/a", "--alias", "cli-name" });
    EXPECT_EQ(again.exit_code, 0) << again.err;
    // The last row gives an option of "add" to "list". The failure message prints bad[3], so a row
    // needs at least four words.
    for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>> {
             { "links", "add", "https://cli.example/c", "--expires", "2001-01-01T00:00:00Z" },
             { "links", "add", "https://cli.example/c", "--expires", "soon" },
             { "links", "add", "https://cli.example/c", "--max-visits", "0" },
             { "links", "add", "https://cli.example/c", "--alias", "a/b" },
             { "links", "list", "--alias", "x-y-z" } }) {
        const test::ProcessResult r = run(bad);
        EXPECT_EQ(r.exit_code, 2) << bad[3] << ": " << r.err;
    }
    const test::ProcessResult notUrl = run({ "links", "add", "ftp://cli.example/" });
    EXPECT_EQ(notUrl.exit_code, 1) << notUrl.err;

    const test::ProcessResult timed
        = run({ "links", "add", "https://cli.example/d", "--expires", "2999-12-31T23:59:59Z" });
    ASSERT_EQ(timed.exit_code, 0) << timed.err;
    // The output starts with the code, and a generated one is 7 characters long.
    const std::string code = timed.out.substr(0, 7);
    EXPECT_EQ(ask("/" + code).status, 302);
    // Looked up through the admin store, which needs no key id: the link belongs to the "operator"
    // key and not to the fixture's m_key.
    const auto link = m_admin->link(code);
    ASSERT_TRUE(link);
    // 2999-12-31T23:59:59Z in seconds since 1970, one second short of the year 3000 at
    // 32503680000.
    EXPECT_EQ(link->expires, std::optional<std::int64_t>(32503679999));
    EXPECT_EQ(link->key_label, "operator");
    const test::ProcessResult plain = run({ "links", "add", "https://cli.example/d" });
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_NE(plain.out.substr(0, 7), code) << "a plain link of its own";
}

// The admin page (its handler, asked without a socket, with a session made
// as sign-in makes one) and the command line write one audit log, on either
// engine, and each shows both.
TEST_P(LinksTest, ThePageAndTheCommandLineWriteOneAuditLog)
{
    const std::string secret(32, 'q');
    // The label holds markup on purpose: the page must show it escaped, the command line as it is.
    // The digest can be any text, since the test signs in through a ready session and not with
    // this key.
    const AdminKey adminKey = m_admin->addAdminKey("admin-digest", "77", "ops <b>");
    const std::string token(64, 'a');
    const std::string csrf(64, 'c');
    // The store gets the token's digest while the cookie carries the token itself, so the secret
    // used here must be the one put in the page's config. The session runs for an hour from now.
    m_admin->addSession(keyDigest(secret, token),
        AdminSession { adminKey.id, csrf, std::int64_t(std::time(nullptr)) + 3600 });
    AdminConfig config;
    config.key_secret = secret;
    config.trust_proxy = true;
    AdminService page(*m_admin, *m_store, *m_service, config);
    // Like ask(), but for the admin page, with the session cookie. Redirects are not followed, so
    // a completed action shows as 303.
    const auto send = [&](http::verb verb, const std::string &target, const std::string &body) {
        auto done = std::make_shared<std::promise<Response>>();
        auto reply = done->get_future();
        Request request { verb, target, 11 };
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::cookie, "vessaro_session=" + token);
        request.set(http::field::accept_language, "en");
        request.set("X-Real-IP", "198.51.100.4");
        if (verb == http::verb::post) {
            request.set(http::field::content_type, "application/x-www-form-urlencoded");
            request.body() = body;
            // Sets Content-Length to match the body, so it must come after the body is assigned.
            request.prepare_payload();
        }
        page.handle(std::move(request), "127.0.0.1",
            Reply([done](Response res) { done->set_value(std::move(res)); },
                [](std::function<void()> work) { work(); }));
        EXPECT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready) << target;
        const Response res = reply.get();
        return std::make_pair(int(res.result_int()), std::string(res.body()));
    };
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), VESSARO_SERVER_PATH);
        args.insert(args.end(), { "--database", commandDatabase() });
        return test::runProcess(args);
    };

    const std::string code = shorten("https%3A%2F%2Fexample.com%2Faudited");
    EXPECT_EQ(
        send(http::verb::post, "/links/" + code + "/disable", "csrf=" + csrf + "&reason=spam").first, 303);
    // Without confirm=1 the page only asks back, with 200. The link must keep its state until the
    // second request.
    EXPECT_EQ(send(http::verb::post, "/links/" + code + "/delete", "csrf=" + csrf).first, 200);
    EXPECT_EQ(m_admin->linkState(code), LinkState::Disabled) << "an unconfirmed delete changes nothing";
    EXPECT_EQ(send(http::verb::post, "/links/" + code + "/delete", "csrf=" + csrf + "&confirm=1").first, 303);
    EXPECT_EQ(m_admin->linkState(code), LinkState::Deleted);
    const test::ProcessResult blocked = run({ "block", "add", "evil.example", "--reason", "<script>" });
    ASSERT_EQ(blocked.exit_code, 0) << blocked.err;

    const auto [status, html] = send(http::verb::get, "/audit", "");
    EXPECT_EQ(status, 200);
    // Whole neighbouring cells are matched, so action, target and reason are known to stand in the
    // same row.
    const auto block
        = html.find("<td>block host</td><td>evil.example</td><td class=\"url\">&lt;script&gt;</td>");
    const auto deleted = html.find("<td>198.51.100.4</td><td>delete link</td><td>" + code + "</td>");
    const auto disabled = html.find("<td>198.51.100.4</td><td>disable link</td><td>" + code + "</td>");
    ASSERT_NE(block, std::string::npos) << html;
    ASSERT_NE(deleted, std::string::npos) << html;
    ASSERT_NE(disabled, std::string::npos) << html;
    // Positions in the page stand for order: the block was written last and must come first, then
    // the delete, then the disable.
    EXPECT_LT(block, deleted) << "newest first";
    EXPECT_LT(deleted, disabled);
    EXPECT_NE(html.find("admin key ops &lt;b&gt; (#" + std::to_string(adminKey.id) + ")"), std::string::npos);
    EXPECT_NE(html.find("<td>command line, user "), std::string::npos);
    // The block's reason was "<script>", so finding that text unescaped would mean it had become
    // part of the page's markup.
    EXPECT_EQ(html.find("<script>"), std::string::npos);

    const test::ProcessResult log = run({ "audit" });
    ASSERT_EQ(log.exit_code, 0) << log.err;
    EXPECT_NE(log.out.find("admin key ops <b> (#" + std::to_string(adminKey.id) + ")"), std::string::npos)
        << log.out;
    EXPECT_NE(log.out.find("198.51.100.4"), std::string::npos);
    // Columns are padded with spaces, hence " +". An action from the command line has "local"
    // where the page's actions have a client address.
    EXPECT_TRUE(
        std::regex_search(log.out, std::regex("command line, user .* local +block host +evil.example")))
        << log.out;
    // The log names who acted, but must not give away the session token or the form token that
    // went with the requests.
    EXPECT_EQ(log.out.find(token), std::string::npos);
    EXPECT_EQ(log.out.find(csrf), std::string::npos);
}

TEST_P(LinksTest, LinksListSearchesAndWritesCsvOnTheCommandLine)
{
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), VESSARO_SERVER_PATH);
        args.push_back("--database");
        args.push_back(commandDatabase());
        return test::runProcess(args);
    };
    // The three links are picked for the output's hard cases: a comma in the URL, a link the
    // search must leave out, and a SPRING in capitals that a search for "spring" must still find.
    const std::string comma = shorten("https://csv.example/spring/one?a=1,2");
    const std::string other = shorten("https://csv.example/autumn/two");
    const std::string formula = shorten("https://other.example/SPRING/three");
    ASSERT_TRUE(m_admin->setLinkState(formula, LinkState::Disabled, "=HYPERLINK(\"http://x\") said \"no\""));
    // Splits the output into records. The break matters: npos + 2 wraps round to 1, and the loop
    // would start over from there without end.
    const auto lines = [](const std::string &text) {
        std::vector<std::string> out;
        for (std::size_t at = 0; at < text.size();) {
            const auto end = text.find("\r\n", at);
            EXPECT_NE(end, std::string::npos) << "every record ends with CRLF";
            if (end == std::string::npos)
                break;
            out.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        return out;
    };
    const test::ProcessResult all = run({ "links", "list", "--csv", "--contains", "spring" });
    ASSERT_EQ(all.exit_code, 0) << all.err;
    const auto records = lines(all.out);
    // The header and the two links whose URL contains the word.
    ASSERT_EQ(records.size(), 3u) << all.out;
    EXPECT_EQ(records[0],
        "code,long_url,key_id,key_label,created,visits,last_visit,state,reason,expires,max_visits");
    std::string commaLine;
    std::string formulaLine;
    // Records are found by their code, so the test does not depend on the order in which the links
    // are listed.
    for (const std::string &r : records) {
        if (r.starts_with(comma + ","))
            commaLine = r;
        if (r.starts_with(formula + ","))
            formulaLine = r;
    }
    EXPECT_NE(commaLine.find(",\"https://csv.example/spring/one?a=1,2\","), std::string::npos) << commaLine;
    EXPECT_NE(commaLine.find(",active,"), std::string::npos) << commaLine;
    EXPECT_NE(
        formulaLine.find(",disabled,\"'=HYPERLINK(\"\"http://x\"\") said \"\"no\"\"\","), std::string::npos)
        << formulaLine;
    EXPECT_EQ(all.out.find(other), std::string::npos);

    // Both filters apply together: the disabled link matches the text but not the state, which
    // leaves the header and one record.
    const test::ProcessResult active
        = run({ "links", "list", "--csv", "--contains", "spring", "--state", "active" });
    ASSERT_EQ(active.exit_code, 0) << active.err;
    ASSERT_EQ(lines(active.out).size(), 2u) << active.out;
    EXPECT_TRUE(lines(active.out)[1].starts_with(comma + ",")) << active.out;
    // The limit counts links and not lines, so the header comes on top of it.
    const test::ProcessResult one = run({ "links", "list", "--csv", "--limit", "1" });
    EXPECT_EQ(lines(one.out).size(), 2u) << one.out;
    const test::ProcessResult table = run({ "links", "list", "--contains", "autumn/t" });
    ASSERT_EQ(table.exit_code, 0) << table.err;
    EXPECT_NE(table.out.find(other), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find(comma), std::string::npos) << table.out;
    // An unknown state, and options given to a command that does not take them, are refused as
    // wrong arguments. The message prints bad[2], so a row needs at least three words.
    for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>> {
             { "links", "list", "--state", "asleep" }, { "links", "show", "x", "--csv" },
             { "links", "add", "https://csv.example/", "--contains", "x" } }) {
        const test::ProcessResult r = run(bad);
        EXPECT_EQ(r.exit_code, 2) << bad[2] << ": " << r.err;
    }
}

} // namespace
} // namespace vessaro::server
