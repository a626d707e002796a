// Where visits come from, on both engines: the referring host (a few by name
// per link and day, the rest as other), people and robots (robots left out of
// the visits), and the country from a MaxMind-format database the test builds
// with MaxMind::DB::Writer (Debian's libmaxmind-db-writer-perl). No address
// is stored anywhere.

#include "admin/admin_service.h"
#include "admin/html.h"
#include "api/keys.h"
#include "api/service.h"
#include "api/visit_sources.h"
#include "http_client.h"
#include "server.h"
#include "settings.h"
#include "store/admin_store.h"
#include "store/database_copy.h"
#include "store/postgres/postgres_store.h"
#include "store/sqlite/sqlite_store.h"

#include "postgres_database.h"
#include "process.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <regex>

namespace vessaro::server {
namespace {

// The networks of the test's country database: documentation addresses.
const std::vector<std::string> kNetworks = { "203.0.113.0/24=NZ", "2001:db8::/32=JP" };

// Builds the country database in folder; its path.
std::string buildCountryDatabase(const std::filesystem::path &folder)
{
    const std::string path = (folder / "countries.mmdb").string();
    std::vector<std::string> args = { "/usr/bin/perl", VESSARO_COUNTRY_DB_SCRIPT, path };
    // Each network goes to the script as one argument of the form range=country, after the output
    // path.
    args.insert(args.end(), kNetworks.begin(), kNetworks.end());
    const test::ProcessResult made = test::runProcess(args);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // string. After a failed build the caller still gets the path, with the script's error text
    // already reported.
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
}

struct AgentCase
{
    const char *user_agent;
    bool robot;
};

class RobotMarkers : public ::testing::TestWithParam<AgentCase>
{
};

// The first three rows are people, the rest robots. The HeadlessChrome row reads like a desktop
// browser but for that one token, and SomeCRAWLER pins that letter case does not matter.
INSTANTIATE_TEST_SUITE_P(VisitSources, RobotMarkers,
    ::testing::Values(
        AgentCase { "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", false },
        AgentCase {
            "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
            "Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
            false },
        AgentCase { "", false }, // no User-Agent: a person, as every visit was before
        AgentCase { "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", true },
        AgentCase { "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)", true },
        AgentCase {
            "Mozilla/5.0 (compatible; Yahoo! Slurp; http://help.yahoo.com/help/us/ysearch/slurp)", true },
        AgentCase { "Slackbot-LinkExpanding 1.0 (+https://api.slack.com/robots)", true },
        AgentCase { "facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)", true },
        AgentCase { "WhatsApp/2.23.20.0", true }, AgentCase { "curl/7.88.1", true },
        AgentCase { "Wget/1.21.3", true }, AgentCase { "python-requests/2.28.1", true },
        AgentCase {
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0.0.0 "
            "Safari/537.36",
            true },
        AgentCase { "SomeCRAWLER/3", true }, AgentCase { "Go-http-client/1.1", true }));

TEST_P(RobotMarkers, TellARobotFromAPerson)
{
    // The rows have no names of their own, so the message carries the user agent to tell which one
    // failed.
    EXPECT_EQ(isRobot(GetParam().user_agent), GetParam().robot) << GetParam().user_agent;
}

// The expected host has two special values: empty when there was no Referer, and * when there was
// one but no host could be read from it.
struct RefererCase
{
    const char *referer;
    const char *host;
};

class RefererHosts : public ::testing::TestWithParam<RefererCase>
{
};

INSTANTIATE_TEST_SUITE_P(VisitSources, RefererHosts,
    ::testing::Values(RefererCase { "", "" },
        RefererCase { "https://news.example.com/a/b?c#d", "news.example.com" },
        RefererCase { "HTTP://WWW.Example.ORG:8443/x", "www.example.org" },
        RefererCase { "https://user:pw@example.net./", "example.net" },
        RefererCase { "https://example.net?q=1", "example.net" },
        RefererCase { "http://[2001:DB8::1]:80/", "[2001:db8::1]" },
        RefererCase { "android-app://com.google.android.gm/", "com.google.android.gm" },
        RefererCase { "not a url", "*" }, RefererCase { "https://<script>/", "*" },
        RefererCase { "https:///nohost", "*" }, RefererCase { "https://ex\"ample.com/", "*" }));

TEST_P(RefererHosts, AreReadAsTheHostAlone)
{
    EXPECT_EQ(referringHost(GetParam().referer), GetParam().host) << GetParam().referer;
}

TEST(VisitSources, ACountryDatabaseGivesTheCountryOfAnAddress)
{
    test::TempDir dir;
    const CountryDatabase countries(buildCountryDatabase(dir.path()));
    EXPECT_EQ(countries.countryOf("203.0.113.5"), "NZ");
    EXPECT_EQ(countries.countryOf("2001:db8::7"), "JP");
    // An address outside the networks, text that is no address and an empty string all give -- and
    // do not throw, so a lookup needs no check beforehand.
    EXPECT_EQ(countries.countryOf("198.51.100.1"), "--");
    EXPECT_EQ(countries.countryOf("::1"), "--");
    EXPECT_EQ(countries.countryOf("not-an-address"), "--");
    EXPECT_EQ(countries.countryOf(""), "--");
    // Missing and malformed files are both reported by the constructor, so an object that exists
    // has a readable database.
    EXPECT_THROW(CountryDatabase((dir.path() / "none.mmdb").string()), std::runtime_error);
    // The unnamed stream is destroyed at the end of this statement, which writes out and closes
    // the file before the next line opens it.
    std::ofstream(dir.path() / "bad.mmdb") << "not a database";
    EXPECT_THROW(CountryDatabase((dir.path() / "bad.mmdb").string()), std::runtime_error);
}

enum class Engine { Sqlite, Postgres };

// Gives the engine's name as the suffix of each test's name, in place of an index.
std::string engineName(const ::testing::TestParamInfo<Engine> &info)
{
    return info.param == Engine::Sqlite ? "SQLite" : "PostgreSQL";
}

// Also the prefix that shorten() searches for in a reply to find the new code.
const std::string kPublicUrl = "http://s.example";

// What a redirect carries.
struct Visitor
{
    // When empty, ask() leaves the header out altogether; it does not send an empty one. The same
    // holds for user_agent.
    std::string referer;
    std::string user_agent;
    // Passed to the service as the peer's address, from which the country is looked up.
    std::string client = "127.0.0.1";
};

// A Service on a fresh database of the engine with a country database and
// three referring hosts kept per link and day; asked without a socket.
class VisitSourcesTest : public ::testing::TestWithParam<Engine>
{
protected:
    // Opens both stores on one database, brings its tables up to date, adds the key and builds the
    // service last, since the service works on the stores and the key must be there for shorten().
    void SetUp() override
    {
        if (GetParam() == Engine::Postgres) {
            // The skip returns from SetUp with the stores and the service still empty. TearDown
            // runs all the same, and resetting empty members does nothing.
            if (!test::postgresCluster())
                GTEST_SKIP() << test::noPostgresCluster("the PostgreSQL rows");
            m_postgres.emplace("visit_sources_test");
            m_store = openPostgresStore(m_postgres->conninfo());
            m_admin = openPostgresAdminStore(m_postgres->conninfo());
        } else {
            m_store = openSqliteStore(dbPath());
            m_admin = openSqliteAdminStore(dbPath());
        }
        // The tables must exist before addKey() below writes to them.
        m_store->migrate();
        ServiceConfig config;
        config.access_log = nullptr;
        config.error_log = nullptr;
        config.key_secret = std::string(32, 'q');
        config.public_url = kPublicUrl;
        // A plain pointer that does not own the store, so m_admin has to outlive m_service.
        config.admin_store = m_admin.get();
        // The numbers in AFewHostsAreKeptByNameEachDayAndTheRestCountAsOther depend on this limit
        // of three.
        config.referrers_per_day = 3;
        config.geoip_file = buildCountryDatabase(m_dir.path());
        m_key = "5678901234";
        // The store is given the key's digest under the secret and its last two characters, 34,
        // while the requests send the key itself as source.
        m_store->addKey(keyDigest(config.key_secret, m_key), "34", "owner");
        m_service.emplace(*m_store, config);
    }

    // Takes things down in the reverse order of SetUp: the service uses both stores, and the
    // stores use the PostgreSQL database. The members are declared so that their own destruction
    // would follow the same order, with the folder of the SQLite file last.
    void TearDown() override
    {
        m_service.reset();
        m_admin.reset();
        m_store.reset();
        m_postgres.reset();
    }

    std::string dbPath() const { return (m_dir.path() / "links.db").string(); }

    // Hands the service one GET request directly and waits for its reply, which may come from
    // another thread. Returns an empty response, after recording a failure, when none comes.
    Response ask(const std::string &target, const Visitor &visitor = {})
    {
        // Shared, because the callback may outlive this function: after a timeout a late reply
        // still needs a promise to set.
        auto done = std::make_shared<std::promise<Response>>();
        auto reply = done->get_future();
        Request request { http::verb::get, target, 11 };
        request.set(http::field::host, "s.example");
        if (!visitor.referer.empty())
            request.set(http::field::referer, visitor.referer);
        if (!visitor.user_agent.empty())
            request.set(http::field::user_agent, visitor.user_agent);
        // The second callback runs the work it is given at once, on the calling thread, as there
        // is no connection whose executor it would have to go to.
        m_service->handle(std::move(request), visitor.client,
            Reply([done](Response res) { done->set_value(std::move(res)); },
                [](std::function<void()> work) { work(); }));
        // The limit turns a lost reply into a failed test where get() alone would hang for ever.
        if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << target << " got no reply";
            return {};
        }
        return reply.get();
    }

    // Makes a link through the API and returns its code. The URL goes into the query as it is, so
    // it must hold no & or #; extra starts with its own &.
    std::string shorten(const std::string &url, const std::string &extra = {})
    {
        const Response made = ask("/short_url/shorten.json?source=" + m_key + "&url_long=" + url + extra);
        EXPECT_EQ(made.result_int(), 200u) << made.body();
        // Cuts the code out of the JSON text: it starts after the public URL's 16 characters and a
        // slash, and ends before the closing quote.
        const auto at = made.body().find(kPublicUrl + "/");
        const std::string rest = made.body().substr(at + kPublicUrl.size() + 1);
        return rest.substr(0, rest.find('"'));
    }

    // Expects a redirect each time, so a test of an ended link must call ask() itself. The counts
    // are sure to be in the store only after a flush of the service's visits.
    void visit(const std::string &code, const Visitor &visitor, int times = 1)
    {
        for (int i = 0; i < times; ++i)
            EXPECT_EQ(ask("/" + code, visitor).result_int(), 302u);
    }

    // Today's rows of a kind, key -> visits.
    std::map<std::string, std::int64_t> today(const std::string &code, VisitSourceKind kind)
    {
        // Days are whole days since 1970 in UTC, so the number is the Unix time divided by 86400.
        const std::int64_t day = std::int64_t(std::time(nullptr)) / 86400;
        std::map<std::string, std::int64_t> rows;
        // Reads from the day before and keeps only today's rows by the test below, so it does not
        // matter whether the store counts its bound as included.
        for (const DaySource &row : m_admin->visitSources(code, day - 1)) {
            if (row.kind == kind && row.day == day)
                rows[row.key] += row.visits;
        }
        return rows;
    }

    // Gives a link's visits as the sum of its days, and checks on the way that the total kept with
    // the link is the same number.
    std::int64_t headline(const std::string &code)
    {
        std::int64_t visits = 0;
        for (const DayVisits &d : m_admin->dailyVisits(code, 0))
            visits += d.visits;
        const auto link = m_admin->link(code);
        EXPECT_TRUE(link);
        // A missing link stands as -1, which no sum of visits equals, so it fails here without
        // being dereferenced.
        EXPECT_EQ(link ? link->link.visits : -1, visits) << "the counts and the days agree";
        return visits;
    }

    // Declared first and so destroyed last: the SQLite file in it must outlast the stores.
    test::TempDir m_dir;
    std::optional<test::PostgresDatabase> m_postgres;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<AdminStore> m_admin;
    std::optional<Service> m_service;
    std::string m_key;
};

INSTANTIATE_TEST_SUITE_P(
    Engines, VisitSourcesTest, ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

const char *kFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";

// The expected maps are added up from the same table that drives the visits. For the four people
// that gives news.example.org 2, mail.example.net 1 and no host 1, and NZ 2, JP 1 and -- 1; the
// two robots appear only in the count of robots.
TEST_P(VisitSourcesTest, ARedirectIsCountedUnderItsHostItsKindAndItsCountry)
{
    const std::string code = shorten("https://example.com/sale");
    struct Case
    {
        Visitor visitor;
        const char *host; // nullptr: a robot
        const char *country;
    };
    // The first two rows differ in letter case, port and path but must fall under one host. The
    // fourth has a Referer but no User-Agent and counts as a person.
    const Case cases[] = {
        { { "https://news.example.org/story", kFirefox, "203.0.113.77" }, "news.example.org", "NZ" },
        { { "https://NEWS.example.org:443/other", kFirefox, "2001:db8::77" }, "news.example.org", "JP" },
        { { "", kFirefox, "198.51.100.9" }, "", "--" },
        { { "https://mail.example.net/", "", "203.0.113.8" }, "mail.example.net", "NZ" },
        { { "https://news.example.org/", "Mozilla/5.0 (compatible; Googlebot/2.1)", "203.0.113.9" }, nullptr,
            nullptr },
        { { "", "curl/7.88.1", "2001:db8::1" }, nullptr, nullptr },
    };
    std::map<std::string, std::int64_t> hosts, countries;
    std::int64_t robots = 0;
    for (const Case &c : cases) {
        visit(code, c.visitor);
        // A robot adds nothing to the expected hosts or countries, though its request carries an
        // address and may carry a Referer.
        if (!c.host) {
            ++robots;
            continue;
        }
        ++hosts[c.host];
        ++countries[c.country];
    }
    // Visits are gathered in memory and written in batches, so the rows can be compared only after
    // a flush. Without it the checks below could read too early.
    ASSERT_TRUE(m_service->visits().flush());
    EXPECT_EQ(today(code, VisitSourceKind::Referrer), hosts);
    EXPECT_EQ(today(code, VisitSourceKind::Country), countries);
    EXPECT_EQ(today(code, VisitSourceKind::Robots), (std::map<std::string, std::int64_t> { { "", robots } }));
    // Six requests less two robots leave 4, the same number the API must report below.
    EXPECT_EQ(headline(code), std::int64_t(std::size(cases)) - robots) << "robots are no visits";
    const Response info = ask("/api/links/" + code + "?source=" + m_key);
    EXPECT_NE(info.body().find("\"visits\":4"), std::string::npos) << info.body();

    // A second batch adds to the same rows.
    visit(code, cases[0].visitor, 2);
    ASSERT_TRUE(m_service->visits().flush());
    // The host had 2 visits in the first batch and gets 2 more, so its row must read 4; a write
    // that replaced the row would leave 2.
    EXPECT_EQ(today(code, VisitSourceKind::Referrer)["news.example.org"], hosts["news.example.org"] + 2);
    EXPECT_EQ(today(code, VisitSourceKind::Country)["NZ"], countries["NZ"] + 2);
}

// Follows one link through two batches to show how the three places are given out and that they
// are then held for the day.
TEST_P(VisitSourcesTest, AFewHostsAreKeptByNameEachDayAndTheRestCountAsOther)
{
    const std::string code = shorten("https://example.com/top");
    const std::string other = shorten("https://example.com/other-link");
    // Five hosts in one batch, three places: the busiest three take them.
    const std::pair<const char *, int> first[] = { { "a.example", 5 }, { "b.example", 1 }, { "c.example", 4 },
        { "d.example", 2 }, { "e.example", 3 } };
    for (const auto &[host, times] : first)
        visit(code, { std::string("https://") + host + "/", kFirefox }, times);
    visit(code, { "", kFirefox }, 2); // no Referer takes no place
    visit(other, { "https://b.example/", kFirefox }); // the places are per link
    // The places are given out when the batch is written, by count and not by arrival: b.example
    // came second but has only 1 visit.
    ASSERT_TRUE(m_service->visits().flush());
    // a.example with 5, c.example with 4 and e.example with 3 take the places. b.example with 1
    // and d.example with 2 make up the 3 under *, and the empty key for no Referer stands outside
    // the limit.
    EXPECT_EQ(today(code, VisitSourceKind::Referrer),
        (std::map<std::string, std::int64_t> {
            { "", 2 }, { "*", 3 }, { "a.example", 5 }, { "c.example", 4 }, { "e.example", 3 } }));
    EXPECT_EQ(today(other, VisitSourceKind::Referrer),
        (std::map<std::string, std::int64_t> { { "b.example", 1 } }));

    // Later: a kept host keeps counting by name, a new one is other.
    visit(code, { "https://c.example/x", kFirefox });
    // Six visits are more than any kept host has, yet f.example gets no name, because a place once
    // taken is not given up.
    visit(code, { "https://f.example/", kFirefox }, 6);
    ASSERT_TRUE(m_service->visits().flush());
    // The row * grows from 3 to 9 by f.example's six visits, and c.example from 4 to 5.
    EXPECT_EQ(today(code, VisitSourceKind::Referrer),
        (std::map<std::string, std::int64_t> {
            { "", 2 }, { "*", 9 }, { "a.example", 5 }, { "c.example", 5 }, { "e.example", 3 } }));
    // That is 24, the same as the rows above: 2 + 9 + 5 + 5 + 3.
    EXPECT_EQ(headline(code), 2 + 15 + 1 + 6) << "every person's visit is in one row";
}

TEST_P(VisitSourcesTest, RobotsDoNotUseUpALinksVisits)
{
    const std::string code = shorten("https://example.com/once", "&max_visits=1");
    // The flush between the rounds makes the second pair of robots meet a link whose first pair is
    // already written, so neither pending nor stored robots may use up the limit.
    for (int read = 0; read < 2; ++read) {
        visit(code, { "", "facebookexternalhit/1.1" }, 2);
        ASSERT_TRUE(m_service->visits().flush());
    }
    EXPECT_EQ(ask("/" + code, { "", kFirefox }).result_int(), 302u) << "the link's one visit is a person's";
    EXPECT_EQ(ask("/" + code, { "", kFirefox }).result_int(), 410u);
    EXPECT_EQ(ask("/" + code, { "", "Twitterbot/1.0" }).result_int(), 410u) << "ended for robots too";
    ASSERT_TRUE(m_service->visits().flush());
    // The second person was refused with 410 and is not counted.
    EXPECT_EQ(headline(code), 1);
    // Two rounds of two make 4; the Twitterbot that got 410 adds nothing.
    EXPECT_EQ(today(code, VisitSourceKind::Robots), (std::map<std::string, std::int64_t> { { "", 4 } }));
}

// Sends visits from three addresses, makes sure they were counted, and then searches all the
// database holds for the text of each address.
TEST_P(VisitSourcesTest, NoAddressIsStored)
{
    const std::string code = shorten("https://example.com/private");
    const char *addresses[] = { "203.0.113.77", "2001:db8::77", "198.51.100.9" };
    for (const char *address : addresses) {
        visit(code, { "https://news.example.org/", kFirefox, address }, 3);
        visit(code, { "", "Googlebot/2.1", address });
    }
    ASSERT_TRUE(m_service->visits().flush());
    // Three addresses with three visits by people each. Without this check an empty database would
    // pass the search below.
    ASSERT_EQ(headline(code), 9);
    // NZ, JP and -- for the address in neither network: three rows show that each address reached
    // the country lookup.
    ASSERT_EQ(today(code, VisitSourceKind::Country).size(), 3u) << "the addresses were read";

    if (GetParam() == Engine::Postgres) {
        // Every row of every table as text.
        for (const char *address : addresses) {
            // Goes through the tables of the current schema, so a new table is covered without a
            // change here. Each row is cast to text and compared with the address between two
            // percent signs; a match raises an error that names the table. The pattern is an
            // argument of format(), so its percent signs are not taken for placeholders.
            test::postgresExec(
                std::string("DO $$ DECLARE t record; n bigint; BEGIN "
                            "FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = "
                            "current_schema() LOOP "
                            "EXECUTE format('SELECT count(*) FROM %I x WHERE x::text LIKE %L', "
                            "t.tablename, '%")
                    + address
                    + "%') INTO n; IF n > 0 THEN RAISE EXCEPTION 'an address in %', t.tablename; END IF; "
                      "END LOOP; END $$",
                m_postgres->conninfo());
        }
        return;
    }
    // Every column of every row, and the bytes of the file and its log.
    sqlite3 *db = nullptr;
    // A second, read-only connection, opened while the service still holds its own.
    ASSERT_EQ(sqlite3_open_v2(dbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> tables;
    {
        sqlite3_stmt *s = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &s, nullptr),
            SQLITE_OK);
        while (sqlite3_step(s) == SQLITE_ROW)
            tables.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
    }
    // Guards against a search that passes because it looked at an empty or wrong file.
    EXPECT_GE(tables.size(), 10u);
    std::size_t cells = 0;
    for (const std::string &table : tables) {
        sqlite3_stmt *s = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db, ("SELECT * FROM \"" + table + "\"").c_str(), -1, &s, nullptr), SQLITE_OK);
        while (sqlite3_step(s) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                // SQLite hands numbers over as text here, so one search serves every column type.
                // The pointer is null for NULL and for an empty value, hence the fallback to an
                // empty string below; the size is asked for afterwards, so it fits the converted
                // value.
                const auto *text = sqlite3_column_blob(s, i);
                const std::string cell(
                    text ? static_cast<const char *>(text) : "", std::size_t(sqlite3_column_bytes(s, i)));
                ++cells;
                for (const char *address : addresses)
                    EXPECT_EQ(cell.find(address), std::string::npos) << table << ": " << cell;
            }
        }
        // sqlite3_close refuses to close a connection that still has an open statement.
        sqlite3_finalize(s);
    }
    EXPECT_GT(cells, 0u);
    sqlite3_close(db);
    // The raw bytes also show what no query returns, such as deleted rows left in free pages, and
    // changes that are still only in the write-ahead log. If there is no log, the read gives an
    // empty string and finds nothing.
    for (const std::string &file : { dbPath(), dbPath() + "-wal" }) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const char *address : addresses)
            EXPECT_EQ(bytes.find(address), std::string::npos) << file;
    }
}

// The whole server as vessaro-server builds it from its settings, over real
// HTTP: a redirect with its headers, then the link's admin page shows where
// it came from.
class VisitSourcesServed : public ::testing::TestWithParam<Engine>
{
};

INSTANTIATE_TEST_SUITE_P(
    Engines, VisitSourcesServed, ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

TEST_P(VisitSourcesServed, TheLinksPageShowsReferrersPeopleRobotsAndCountries)
{
    test::TempDir dir;
    std::optional<test::PostgresDatabase> postgres;
    std::unique_ptr<Store> store;
    std::unique_ptr<AdminStore> admin;
    if (GetParam() == Engine::Postgres) {
        if (!test::postgresCluster())
            GTEST_SKIP() << test::noPostgresCluster("the PostgreSQL rows");
        postgres.emplace("visit_sources_served");
        store = openPostgresStore(postgres->conninfo());
        admin = openPostgresAdminStore(postgres->conninfo());
    } else {
        store = openSqliteStore((dir.path() / "links.db").string());
        admin = openSqliteAdminStore((dir.path() / "links.db").string());
    }
    // The tables, both keys and the reference to the admin store have to be ready before the
    // stores are moved into the server.
    store->migrate();
    const std::string secret(32, 'k');
    const std::string appKey = "1234567890";
    const std::string adminKey = "2345678901";
    store->addKey(keyDigest(secret, appKey), "90", "app");
    admin->addAdminKey(keyDigest(secret, adminKey), "01", "ops");
    // Moving the unique_ptr into the server leaves the store itself where it is, so this reference
    // stays good while the server keeps it.
    AdminStore &adminStore = *admin;
    // Goes through the same parser as the command line, with a lookup that finds nothing, so only
    // these arguments and the defaults count. Port 0 lets the system pick free ports, which are
    // read back from the server once it has started.
    ServeSettings settings = parseServeSettings(
        { "--listen", "127.0.0.1:0", "--admin-listen", "127.0.0.1:0", "--geoip-file",
            buildCountryDatabase(dir.path()), "--referrers-per-day", "1", "--trust-proxy", "yes" },
        [](const char *) { return std::nullopt; });
    settings.service.access_log = nullptr;
    settings.service.error_log = nullptr;
    Server server(settings, OpenedDatabase { std::move(store), std::move(admin), secret });
    server.start();

    test::HttpClient api(server.port());
    const test::HttpResult made = api.get("/short_url/shorten.json?source=" + appKey
        + "&url_long=" + test::percentEncode("https://example.com/served"));
    ASSERT_EQ(made.status, 200) << made.body;
    // Replaces the whole reply by the seven letters and digits between the last slash and the
    // closing quote.
    const std::string code = std::regex_replace(made.body, std::regex(".*/([A-Za-z0-9]{7})\".*"), "$1");
    // Sends a visit over the open connection with the given header lines, each of which must end
    // in CRLF; the CRLF added here ends the head. The ASSERT leaves only the lambda.
    const auto redirect = [&](const std::string &headers) {
        const auto r = api.raw("GET /" + code + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 302);
    };
    // Through a proxy on this machine: the client's address is its X-Real-IP.
    redirect("Referer: https://forum.example.net/t/1\r\nUser-Agent: Mozilla/5.0 Firefox/121.0\r\n"
             "X-Real-IP: 203.0.113.50\r\n");
    // Written on its own so that forum.example.net holds the day's one place before
    // blog.example.org arrives. In one batch both would have a single visit and the winner would
    // not be plain.
    ASSERT_TRUE(server.service().visits().flush());
    redirect("Referer: https://blog.example.org/<b>\r\nUser-Agent: Mozilla/5.0 Firefox/121.0\r\n"
             "X-Real-IP: 2001:db8::50\r\n");
    redirect("User-Agent: Mozilla/5.0 (compatible; bingbot/2.0)\r\nX-Real-IP: 203.0.113.51\r\n");
    ASSERT_TRUE(server.service().visits().flush());
    // Two people; the bingbot request is left out.
    EXPECT_EQ(adminStore.link(code)->link.visits, 2);

    // Signed in as a browser is: the cookies each reply sets go with the next request.
    test::HttpClient page(server.adminPort());
    std::map<std::string, std::string> cookies;
    // Sends a request on the admin connection with the cookies kept so far and stores those the
    // reply sets. The head brings its request line and its own headers, each ended by CRLF; the
    // rest of the head is added here. English is asked for because a check below looks for the
    // word other.
    const auto send = [&](const std::string &head, const std::string &body = {}) {
        std::string cookie;
        for (const auto &[name, value] : cookies)
            cookie += name + "=" + value + "; ";
        auto reply = page.raw(head + "Host: 127.0.0.1\r\nAccept-Language: en\r\n"
            + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n" + body);
        if (reply) {
            for (const std::string &set : reply->cookies_set) {
                const auto eq = set.find('=');
                // From sid=ab; Path=/ this keeps ab under sid, without the attributes. When there
                // is no semicolon the length is huge and substr stops at the end of the text. A
                // cookie set again replaces the old value.
                cookies[set.substr(0, eq)] = set.substr(eq + 1, set.find(';') - eq - 1);
            }
        }
        return reply;
    };
    // The form has to be fetched first, as it carries the csrf value that the sign-in sends back.
    const auto login = send("GET /login HTTP/1.1\r\n");
    ASSERT_TRUE(login);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(login->body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\"")));
    // Hex digits and a key of digits need no form encoding.
    const std::string body = "csrf=" + std::string(m[1]) + "&key=" + adminKey;
    // Content-Length must match the body exactly, since the server takes the end of the request
    // from it.
    const auto signedIn = send("POST /login HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                               "Content-Length: "
            + std::to_string(body.size()) + "\r\n",
        body);
    ASSERT_TRUE(signedIn);
    EXPECT_EQ(signedIn->status, 303);
    const auto shown = send("GET /links/" + code + " HTTP/1.1\r\n");
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->status, 200);
    // The dot in these regular expressions does not match a line break, so a table spread over
    // several lines would not be found.
    const std::string html = std::regex_replace(shown->body, std::regex("\n"), "");
    const auto table = [&](const std::string &id) {
        std::smatch t;
        // The lazy match stops at the first closing tag and does not run on into the next table. A
        // table that is not there gives an empty string, and the checks on it then fail.
        return std::regex_search(html, t, std::regex("<table id=\"" + id + "\">(.*?)</table>"))
            ? std::string(t[1])
            : std::string();
    };
    const std::string referrers = table("referrers");
    // One place a day: the day's first host has it, the later one is other.
    EXPECT_NE(referrers.find("<td>forum.example.net</td><td class=\"num\">1</td>"), std::string::npos)
        << referrers;
    EXPECT_NE(referrers.find("<i>other</i></td><td class=\"num\">1</td>"), std::string::npos) << referrers;
    const std::string kinds = table("people-robots");
    // People first, then robots: 2 and 1.
    EXPECT_NE(kinds.find("<td class=\"num\">2</td><td class=\"num\">1</td>"), std::string::npos) << kinds;
    const std::string countries = table("countries");
    EXPECT_NE(countries.find("<td>NZ</td><td class=\"num\">1</td>"), std::string::npos) << countries;
    EXPECT_NE(countries.find("<td>JP</td><td class=\"num\">1</td>"), std::string::npos) << countries;
    server.stop();

    // The command line shows the same.
    const std::string database = postgres ? postgres->url() : "sqlite:" + (dir.path() / "links.db").string();
    // Runs the real program as its own process on the same database, after the server has stopped.
    const test::ProcessResult shownThere
        = test::runProcess({ VESSARO_SERVER_PATH, "links", "show", code, "--database", database });
    ASSERT_EQ(shownThere.exit_code, 0) << shownThere.err;
    const std::string day = admin::dayDate(std::int64_t(std::time(nullptr)) / 86400);
    // The command writes (other) where the page shows other in italics; both stand for the key *.
    for (const char *line : { " referrer forum.example.net 1\n", " referrer (other) 1\n", " robots 1\n",
             " country NZ 1\n", " country JP 1\n" })
        EXPECT_NE(shownThere.out.find("  " + day + line), std::string::npos) << line << shownThere.out;
}

// Copies rows from SQLite to PostgreSQL and on to a second SQLite file, then compares both copies
// with the source, so a value lost in either direction shows.
TEST(VisitSources, CopyMovesThemBetweenEnginesAndBack)
{
    if (!test::postgresCluster())
        GTEST_SKIP() << test::noPostgresCluster("the copy to PostgreSQL");
    test::TempDir dir;
    test::PostgresDatabase middle("visit_sources_copy");
    auto store = openSqliteStore((dir.path() / "from.db").string());
    store->migrate();
    auto from = openSqliteAdminStore((dir.path() / "from.db").string());
    const std::int64_t key = store->addKey("digest-a", "11", "copy").id;
    class Codes : public CodeSource
    {
    public:
        // The first call turns 1000001 into c000001: adding a million keeps the leading zeros, and
        // substr drops the 1. The codes therefore have a fixed length of seven and do not repeat
        // within the test.
        std::string next() override { return "c" + std::to_string(1000000 + ++m_n).substr(1); }

    private:
        int m_n = 0;
    } codes;
    const auto made = store->shortenBatch({ { key, "https://example.com/1", std::string(32, '1') },
                                              { key, "https://example.com/2", std::string(32, '2') } },
        codes);
    VisitSources sources;
    sources.referrers_kept = 2;
    // A fixed day, so the result does not depend on the clock; day * 86400 is its midnight,
    // 1728000000.
    const std::int64_t day = 20000;
    // The rows agree with the visits added below: the first link's referrers make 4 + 2 + 1 = 7
    // and its countries 5 + 2 = 7, while its 3 robots stand outside that total.
    for (const auto &[code, kind, of, visits] :
        std::vector<std::tuple<std::string, VisitSourceKind, std::string, int>> {
            { made[0], VisitSourceKind::Referrer, "news.example.org", 4 },
            { made[0], VisitSourceKind::Referrer, "", 2 },
            { made[0], VisitSourceKind::Referrer, "*", 1 },
            { made[0], VisitSourceKind::Country, "NZ", 5 },
            { made[0], VisitSourceKind::Country, "--", 2 },
            { made[0], VisitSourceKind::Robots, "", 3 },
            { made[1], VisitSourceKind::Country, "JP", 1 },
        })
        sources.rows.push_back({ kind, code, day, of, visits });
    store->addVisitsAndSources({ { made[0], 7, day * 86400 }, { made[1], 1, day * 86400 } }, sources);

    auto pg = openPostgresStore(middle.conninfo());
    // copyRows() moves only rows, so each target needs its tables first.
    pg->migrate();
    auto to = openPostgresAdminStore(middle.conninfo());
    copyRows(*from, *to);
    auto backStore = openSqliteStore((dir.path() / "back.db").string());
    backStore->migrate();
    auto back = openSqliteAdminStore((dir.path() / "back.db").string());
    copyRows(*to, *back);
    // Turns a link's rows into tuples that can be compared and printed, reading from day 0 so that
    // none is left out. The order is the store's own, so the comparison below also needs both
    // engines to list rows alike.
    const auto rows = [](AdminStore &admin, const std::string &code) {
        std::vector<std::tuple<std::int64_t, int, std::string, std::int64_t>> all;
        for (const DaySource &row : admin.visitSources(code, 0))
            all.emplace_back(row.day, int(row.kind), row.key, row.visits);
        return all;
    };
    for (const std::string &code : made) {
        // Two empty lists would be equal too, so the source must have rows for the comparison to
        // mean something.
        EXPECT_FALSE(rows(*from, code).empty());
        EXPECT_EQ(rows(*to, code), rows(*from, code)) << code;
        EXPECT_EQ(rows(*back, code), rows(*from, code)) << code;
    }
    // All six rows given for the first link are kept; its one named host is within the limit of
    // two.
    EXPECT_EQ(rows(*from, made[0]).size(), 6u);
}

TEST(VisitSources, AnUnreadableCountryDatabaseStopsTheStart)
{
    test::TempDir dir;
    std::ofstream(dir.path() / "bad.mmdb") << "not a database";
    ServiceConfig config;
    config.access_log = nullptr;
    config.error_log = nullptr;
    config.geoip_file = (dir.path() / "bad.mmdb").string();
    auto store = openSqliteStore((dir.path() / "links.db").string());
    store->migrate();
    // A try block and not EXPECT_THROW, because the message is checked too: it must name the file
    // so that whoever starts the service can tell which setting is wrong.
    try {
        Service service(*store, config);
        ADD_FAILURE() << "a service started without its country database";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("bad.mmdb"), std::string::npos) << e.what();
    }
    // Both values are refused while the settings are parsed, before a service is built: an empty
    // file name, and a limit of 0 hosts.
    EXPECT_THROW(
        parseServeSettings({ "--geoip-file=" }, [](const char *) { return std::nullopt; }), SettingsError);
    EXPECT_THROW(
        parseServeSettings({ "--referrers-per-day", "0" }, [](const char *) { return std::nullopt; }),
        SettingsError);
}

} // namespace
} // namespace vessaro::server
