// The admin side of the store on both engines: take-down, blocks, paging,
// visits per day, sessions, and copying between engines. The PostgreSQL rows
// need VESSARO_TEST_POSTGRES (scripts/postgres_cluster.sh).

#include "api/host_blocks.h"
#include "api/url_check.h"
#include "store/admin_queries.h"
#include "store/admin_store.h"
#include "store/database_copy.h"
#include "store/host_key.h"
#include "store/migrations.h"
#include "store/postgres/postgres_store.h"
#include "store/sqlite/sqlite_store.h"

#include "postgres_database.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <thread>
#include <variant>

namespace vessaro::server {
namespace {

using test::postgresCluster;

// Hands out codes in an order the test fixes: first the given ones, then numbered ones. The
// counter runs through both, so after one given code the next draw is "n000001", not "n000000".
// Zero padding makes the text order of the numbered codes their draw order, and the paging and
// search tests sort by code on that ground.
class Numbered : public CodeSource
{
public:
    explicit Numbered(std::vector<std::string> first = {})
        : m_first(std::move(first))
    {
    }
    std::string next() override
    {
        // The atomic increment claims the index in one step, so two threads drawing from one
        // source can't get the same code.
        const std::size_t n = m_next++;
        if (n < m_first.size())
            return m_first[n];
        const std::string number = std::to_string(n);
        // Pads to six digits: draw 42 gives "n000042". A source must stay below a million draws,
        // because with seven digits the unsigned subtraction would wrap round to a huge length.
        return "n" + std::string(6 - number.size(), '0') + number;
    }

private:
    std::vector<std::string> m_first;
    std::atomic<std::size_t> m_next { 0 };
};

// Gives a URL a 32-byte key for the url_hash column: the eight bytes of std::hash, lowest first,
// then zeros. Equal URLs give equal keys, which is what makes the store find an existing link
// again. std::hash promises the same value only within one run of the program, so these keys must
// not be compared with any kept from another run.
std::string hashOf(const std::string &url)
{
    std::string hash(32, '\0');
    const std::size_t h = std::hash<std::string> {}(url);
    for (std::size_t i = 0; i < 8; ++i)
        hash[i] = char((h >> (8 * i)) & 0xff);
    return hash;
}

enum class Engine { Sqlite, Postgres };

// GoogleTest finds this by argument-dependent lookup when it prints a test's parameter, so a
// failure names the engine instead of showing raw bytes.
void PrintTo(Engine engine, std::ostream *out)
{
    *out << (engine == Engine::Sqlite ? "SQLite" : "PostgreSQL");
}

// A fresh database of the engine: "sqlite:PATH" or a PostgreSQL database of its own.
class Database
{
public:
    // Opens both stores on one new database. With migrated false the tables don't exist yet
    // although both stores are already open; a caller then creates an old schema through exec and
    // calls store->migrate() before it uses the admin store.
    explicit Database(Engine engine, const std::string &name = "a", bool migrated = true)
    {
        // The process id keeps test programs running side by side apart, and the counter keeps the
        // databases of one program apart. The resulting name is used for the SQLite folder only;
        // the PostgreSQL branch passes on the plain name.
        static std::atomic<int> counter { 0 };
        const std::string unique
            = "admin_store_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + name;
        if (engine == Engine::Postgres) {
            m_postgres.emplace("admin_store_" + name);
            m_setting = m_postgres->conninfo();
        } else {
            m_folder = std::filesystem::temp_directory_path() / unique;
            std::filesystem::create_directories(m_folder);
            m_setting = "sqlite:" + (m_folder / "links.db").string();
        }
        // The openers take a bare path or a conninfo string, so the seven characters of "sqlite:"
        // are cut off first: "sqlite:/tmp/x/links.db" becomes "/tmp/x/links.db". A change to the
        // prefix has to change this number as well, here and for the admin store.
        store = !m_postgres ? openSqliteStore(m_setting.substr(7)) : openPostgresStore(m_setting);
        if (migrated)
            store->migrate();
        admin = !m_postgres ? openSqliteAdminStore(m_setting.substr(7)) : openPostgresAdminStore(m_setting);
    }
    // The order matters: both stores close their connections before the database under them goes.
    // PostgreSQL refuses a plain DROP DATABASE while a session is still connected, and SQLite's
    // files should be closed before their folder is deleted.
    ~Database()
    {
        admin.reset();
        store.reset();
        m_postgres.reset();
        // On PostgreSQL the folder was never set, so the path is empty and nothing on disk is
        // touched.
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder);
    }
    // Empty on PostgreSQL; only tests that run on SQLite alone may build paths from it.
    std::filesystem::path folder() const { return m_folder; }

    // One number read with the engine's plain client library; -1 on failure.
    std::int64_t scalar(const std::string &sql) const
    {
        // Stays -1 unless exactly one row is read. The connection is opened anew for each call and
        // is separate from the stores' own, so it sees only what they have committed. Tests use
        // that to watch a running block and to count audit rows.
        std::int64_t n = -1;
        if (m_postgres) {
            PGconn *conn = PQconnectdb(m_setting.c_str());
            PGresult *result = PQexec(conn, sql.c_str());
            if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1)
                n = std::stoll(PQgetvalue(result, 0, 0));
            // A failed connect needs no branch of its own: libpq reports a null result as a fatal
            // error, PQclear ignores null, and PQfinish has to be called even for a connection
            // that never came up.
            PQclear(result);
            PQfinish(conn);
            return n;
        }
        sqlite3 *raw = nullptr;
        sqlite3_stmt *stmt = nullptr;
        // The chain stops at the first step that fails, with n still -1. No busy timeout is set,
        // so a locked database also reads as -1 and a polling caller has to try again.
        if (sqlite3_open((m_folder / "links.db").c_str(), &raw) == SQLITE_OK
            && sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK
            && sqlite3_step(stmt) == SQLITE_ROW)
            n = sqlite3_column_int64(stmt, 0);
        // Finalizing a null statement does nothing, and a handle has to be closed even when
        // opening it failed, so both calls suit each way out of the chain above.
        sqlite3_finalize(stmt);
        sqlite3_close(raw);
        return n;
    }

    // SQL of the test's own, through the engine's plain client library.
    void exec(const std::string &sql) const
    {
        if (m_postgres) {
            test::postgresExec(sql, m_setting);
            return;
        }
        sqlite3 *raw = nullptr;
        // A fatal assertion returns from this method only. The calling test is marked as failed
        // but goes on with its next statement.
        ASSERT_EQ(sqlite3_open((m_folder / "links.db").c_str(), &raw), SQLITE_OK);
        // The stores keep their own connections to the file, and SQLite allows one writer at a
        // time. Waiting up to ten seconds for the lock keeps a brief write of theirs from failing
        // the statement.
        sqlite3_busy_timeout(raw, 10000);
        // sqlite3_exec runs a whole list of statements parted by semicolons. Callers depend on it
        // when they pass a complete schema, or several triggers, in one string.
        EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(raw);
        sqlite3_close(raw);
    }

    // Two handles on the same database: links and application keys are made through this one, and
    // the admin side below has to see them once they are committed.
    std::unique_ptr<Store> store;
    std::unique_ptr<AdminStore> admin;

private:
    // Keeps the "sqlite:" prefix for SQLite, while for PostgreSQL it is the bare conninfo string
    // that libpq accepts as it stands.
    std::string m_setting;
    std::optional<test::PostgresDatabase> m_postgres;
    std::filesystem::path m_folder;
};

// Runs each test once per engine on a database of its own, with two application keys already in
// it. The second key lets a test check that a filter by key, or a write under another key, stays
// apart from the first.
class AdminStoreTest : public ::testing::TestWithParam<Engine>
{
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so m_db may stay null. Without a
        // cluster the SQLite rows still run.
        if (GetParam() == Engine::Postgres && !postgresCluster())
            GTEST_SKIP() << test::noPostgresCluster("the PostgreSQL rows");
        m_db = std::make_unique<Database>(GetParam());
        m_key = m_db->store->addKey("digest-one", "01", "first").id;
        m_otherKey = m_db->store->addKey("digest-two", "02", "second").id;
    }

    // Shortens the URLs as one batch, so the links share one creation second. The codes come back
    // in the order of the URLs, and callers pick them by the URL's index.
    std::vector<std::string> shorten(
        std::int64_t key, const std::vector<std::string> &urls, CodeSource &codes)
    {
        std::vector<ShortenItem> items;
        for (const auto &url : urls)
            items.push_back({ key, url, hashOf(url) });
        return m_db->store->shortenBatch(items, codes);
    }
    std::string shortenOne(const std::string &url)
    {
        // Draws "one1xxx", "one2xxx" and so on. The number goes up with each call, so two calls
        // never offer the same code. A URL the first key already has gets its old code back, and
        // the number is spent all the same.
        Numbered codes({ "one" + std::to_string(++m_drawn) + "xxx" });
        return shorten(m_key, { url }, codes).front();
    }

    Store &store() { return *m_db->store; }
    AdminStore &admin() { return *m_db->admin; }

public:
    // For tables of cases that act on the fixture.
    Store &store_() { return *m_db->store; }
    // The members above are protected, and C++ doesn't let a free function, or a lambda in a
    // derived fixture's test, reach them through an AdminStoreTest reference. These public twins
    // are what the table of audited changes and shortenCode go through.
    AdminStore &admin_() { return *m_db->admin; }
    std::int64_t key() const { return m_key; }

protected:
    std::unique_ptr<Database> m_db;
    std::int64_t m_key = 0;
    std::int64_t m_otherKey = 0;
    int m_drawn = 0;
};

// GoogleTest puts the result into the test's name, so it may hold only letters, digits and
// underscores and has to differ for each parameter.
std::string engineName(const ::testing::TestParamInfo<Engine> &info)
{
    return info.param == Engine::Sqlite ? "SQLite" : "PostgreSQL";
}

INSTANTIATE_TEST_SUITE_P(
    Engines, AdminStoreTest, ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

// A disabled link keeps its row, so the admin side still shows it with its reason while resolve
// finds nothing. An unknown code gives false or an empty value and is not created.
TEST_P(AdminStoreTest, DisabledLinksStopResolvingAndComeBackWhenEnabled)
{
    const std::string code = shortenOne("http://example.com/a");
    ASSERT_TRUE(admin().setLinkState(code, LinkState::Disabled, "phishing"));
    EXPECT_FALSE(store().resolve(code));
    EXPECT_EQ(admin().linkState(code), LinkState::Disabled);
    const auto shown = admin().link(code);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->reason, "phishing");
    EXPECT_EQ(shown->key_label, "first");
    ASSERT_TRUE(admin().setLinkState(code, LinkState::Active, ""));
    EXPECT_EQ(store().resolve(code), "http://example.com/a");
    EXPECT_FALSE(admin().setLinkState("nothere", LinkState::Disabled, ""));
    EXPECT_FALSE(admin().linkState("nothere"));
}

// Deleting changes the state and keeps the row. That is how linkState can still answer for the
// code, and why a later draw of the same code collides.
TEST_P(AdminStoreTest, DeletedCodesAreTombstonesNeverGivenOutAgain)
{
    const std::string code = shortenOne("http://example.com/gone");
    ASSERT_TRUE(admin().setLinkState(code, LinkState::Deleted, "asked by the owner"));
    EXPECT_FALSE(store().resolve(code));
    EXPECT_EQ(admin().linkState(code), LinkState::Deleted);
    EXPECT_FALSE(admin().setLinkState(code, LinkState::Active, "")) << "deletion is final";

    // The same URL for the same key gets a new code, and a draw of the
    // deleted code is refused like any taken code.
    Numbered codes({ code, "fresh01" });
    // The first draw offers the deleted code and is refused, and the second, "fresh01", is taken.
    // If the old row still counted as this key's link for the URL, the deleted code would come
    // back instead.
    const auto again = shorten(m_key, { "http://example.com/gone" }, codes);
    EXPECT_EQ(again.front(), "fresh01");
    EXPECT_EQ(store().resolve("fresh01"), "http://example.com/gone");
}

// Matching goes by whole labels of the host. login.evil.example lies under evil.example;
// notevil.example merely ends in the same letters; and good.example has the name in its path. So
// two links are disabled out of four.
TEST_P(AdminStoreTest, BlockingAHostDisablesItsLinksAndThoseOfNamesUnderIt)
{
    const std::string direct = shortenOne("http://evil.example/x");
    const std::string sub = shortenOne("https://login.evil.example:8443/y?z");
    const std::string lookalike = shortenOne("http://notevil.example/");
    const std::string other = shortenOne("http://good.example/evil.example");
    EXPECT_EQ(admin().blockHost("evil.example", "malware"), 2);
    EXPECT_EQ(admin().linkState(direct), LinkState::Disabled);
    EXPECT_EQ(admin().linkState(sub), LinkState::Disabled);
    EXPECT_EQ(admin().linkState(lookalike), LinkState::Active);
    EXPECT_EQ(admin().linkState(other), LinkState::Active);
    EXPECT_EQ(admin().link(direct)->reason, "malware");
    ASSERT_EQ(admin().blockedHosts().size(), 1u);
    EXPECT_EQ(admin().blockedHosts()[0].reason, "malware");
    // The result counts the links this call disabled, not the links of the host, so a second block
    // of the same host gives 0.
    EXPECT_EQ(admin().blockHost("evil.example", "still malware"), 0) << "blocking again is harmless";
    // Tells whether there was a block to remove, which is why the same call right after gives
    // false.
    EXPECT_TRUE(admin().unblockHost("evil.example"));
    EXPECT_FALSE(admin().unblockHost("evil.example"));
    EXPECT_TRUE(admin().blockedHosts().empty());
}

// A block and a host search match the host as the URL parser serialises it,
// whichever way the link and the block were spelt; nothing else.
struct HostSpelling
{
    const char *link; // as given to shorten
    const char *block; // as given to `block add` or the host search
    bool caught;
};

// The address rows rest on the URL parser's reading of numbers: 0xa010203 is the bytes 10, 1, 2,
// 3; a leading zero makes 012 octal, which is 10; and the last two groups of ::ffff:a01:203 hold
// the same four bytes. ::a01:203 lacks the ffff group, so it is not an IPv4-mapped address and
// must stay a different host.
const HostSpelling kHostSpellings[] = {
    { "https://evil.test/a", "evil.test", true },
    { "https://evil.test./b", "evil.test", true },
    { "https://evil.test.:8443/d", "evil.test", true },
    { "https://EVIL.Test/c", "evil.test", true },
    { "https://login.evil.test./x", "evil.test", true },
    { "https://evil.test/a", "EVIL.test.", true },
    { "https://evil.test/a", "evil.test:8443", true },
    { "https://notevil.test/", "evil.test", false },
    { "https://evil.test.example/", "evil.test", false },
    { "https://evil.tester/", "evil.test", false },
    { "https://example.test/evil.test", "evil.test", false },
    { "http://[::ffff:10.1.2.3]/", "10.1.2.3", true },
    { "http://[::ffff:a01:203]:8080/", "10.1.2.3", true },
    { "http://10.1.2.3/", "[::ffff:10.1.2.3]", true },
    { "http://10.1.2.3/", "0x0a.1.2.3", true },
    { "http://0xa010203/", "10.1.2.3", true },
    { "http://012.1.2.3./", "10.1.2.3", true },
    { "http://10.1.2.30/", "10.1.2.3", false },
    { "http://[::ffff:a01:204]/", "10.1.2.3", false },
    { "http://[::a01:203]/", "10.1.2.3", false },
    { "https://xn--bcher-kva.test/", "bücher.test", true },
    { "https://www.BÜCHER.test./", "xn--bcher-kva.test", true },
    { "https://www.ebay.co.uk/itm", "ebay.co.uk", true },
    { "https://ebay.co.uk.evil.test/", "ebay.co.uk", false },
};

// Puts each row to three separate checks that have to agree: the host search, the links a block
// disables, and the HostBlocks test that new shortens are held to.
TEST_P(AdminStoreTest, BlocksAndHostSearchesCatchEverySpellingOfTheHostAndNoOtherName)
{
    HostBlocks blocks(admin());
    int n = 0;
    for (const HostSpelling &row : kHostSpellings) {
        SCOPED_TRACE(std::string(row.link) + " blocked as " + row.block);
        // A URL of its own: the same one again would get the code a block before disabled.
        const auto href = normaliseLongUrl(row.link + std::string("?row=") + std::to_string(++n), OwnHost {});
        ASSERT_TRUE(std::holds_alternative<std::string>(href));
        const std::string code = shortenOne(std::get<std::string>(href));
        // The block's spelling goes through the same parser as a link's URL by being wrapped in
        // one. "EVIL.test." and "evil.test:8443" therefore both come out as evil.test before the
        // store sees them.
        const std::string host = normalisedHostOf(std::string("http://") + row.block + "/");
        ASSERT_FALSE(host.empty());

        LinkQuery search;
        search.host = host;
        bool found = false;
        for (const AdminLink &a : admin().links(search).links)
            found = found || a.link.code == code;
        EXPECT_EQ(found, row.caught) << "host search";

        // Links of earlier rows are still in the table. The count is 1 because the ones that were
        // caught are already disabled and the ones left active don't match later blocks. A new row
        // must keep to that: blocking example.test further down would also count the active link
        // on that host.
        EXPECT_EQ(admin().blockHost(host, "malware"), row.caught ? 1 : 0);
        EXPECT_EQ(admin().linkState(code), row.caught ? LinkState::Disabled : LinkState::Active);
        // The HostBlocks object was made before this row's block was added, so it has to read the
        // list again before it is asked.
        blocks.refresh();
        EXPECT_EQ(blocks.blocked(normalisedHostOf(std::get<std::string>(href))), row.caught)
            << "new shortens";
        EXPECT_TRUE(admin().unblockHost(host));
    }
}

// A database as the previous program left it (schema 4): the upgrade finds
// the host of every link there.
TEST_P(AdminStoreTest, TheUpgradeGivesExistingLinksTheirHostKeys)
{
    // Opened without migrating, so that the test can lay down the older tables itself.
    Database old(GetParam(), "old", false);
    std::string schema4 = "CREATE TABLE schema_version (version INTEGER NOT NULL);";
    // Relies on the migrations being listed in rising version order, since it stops at the first
    // one above 4. Each step adds its own row to schema_version, so the later migrate() has only
    // the newer steps left to do.
    for (const Migration &step : migrations()) {
        if (step.version > 4)
            break;
        schema4 += std::string(GetParam() == Engine::Postgres ? step.postgres : step.sqlite);
        schema4 += "INSERT INTO schema_version VALUES (" + std::to_string(step.version) + ");";
    }
    old.exec(schema4
        + "INSERT INTO api_keys (id, digest, last_two, label, created) VALUES (1, 'd', '01', 'old', 1);"
          "INSERT INTO links (code, key_id, url_hash, long_url, created) VALUES "
          "('a', 1, 'a', 'https://evil.test./b', 1), ('b', 1, 'b', 'https://login.evil.test.:8443/d', 2), "
          "('c', 1, 'c', 'https://notevil.test/', 3), ('d', 1, 'd', 'http://[::ffff:a01:203]/', 4), "
          "('e', 1, 'e', 'https://www.ebay.co.uk/', 5);");
    old.store->migrate();
    EXPECT_EQ(old.store->schemaVersion(), migrations().back().version);

    LinkQuery search;
    search.host = "ebay.co.uk";
    ASSERT_EQ(old.admin->links(search).links.size(), 1u);
    EXPECT_EQ(old.admin->blockHost("evil.test", "malware"), 2);
    EXPECT_EQ(old.admin->blockHost("10.1.2.3", "malware"), 1);
    EXPECT_EQ(old.admin->linkState("c"), LinkState::Active);
}

// The block disables its links a batch per transaction: shortens of other
// hosts go on while it runs, on SQLite's one writer as on PostgreSQL.
TEST_P(AdminStoreTest, ShortensGoOnWhileABlockDisablesTwoHundredThousandLinks)
{
    constexpr int kLinks = 200000;
    // The rows below go in by plain SQL, past the store, so the test has to supply the host key
    // the store would have written. Without it the block's range over host keys would find none of
    // these links.
    const std::string reversed = reversedHostKeyOfUrl("https://big.test/");
    m_db->exec(GetParam() == Engine::Postgres
            ? "INSERT INTO links (code, key_id, url_hash, long_url, created, host_reversed) "
              "SELECT 'b' || i, "
                + std::to_string(m_key)
                + ", decode(md5(i::text), 'hex'), 'https://big.test/' || i, 1765000000, '" + reversed
                + "' FROM generate_series(1, " + std::to_string(kLinks) + ") AS i"
            : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                + std::to_string(kLinks)
                + ") INSERT INTO links (code, key_id, url_hash, long_url, created, host_reversed) SELECT 'b' "
                  "|| i, "
                + std::to_string(m_key) + ", randomblob(32), 'https://big.test/' || i, 1765000000, '"
                + reversed + "' FROM n");

    // A half-open range, from first up to but not including last. It takes in the host and the
    // names under it, since a reversed key begins with the key of the parent domain.
    const auto [first, last] = hostKeyRange("big.test");
    const std::string countDisabled = "SELECT COUNT(*) FROM links WHERE host_reversed >= '" + first
        + "' AND host_reversed < '" + last + "' AND state = 1";
    // Shared with the thread, hence atomic. The plain count beside it is written by the thread and
    // read only after join, which orders the two accesses.
    std::atomic<bool> blocking { true };
    std::int64_t disabled = 0;
    // An exception that left the thread's function would end the whole test program, so it is
    // turned into a failure. The flag is cleared after the catch, so the loop below also ends when
    // the block fails.
    std::thread block([&] {
        try {
            disabled = admin().blockHost("big.test", "spam");
        } catch (const std::exception &e) {
            ADD_FAILURE() << e.what();
        }
        blocking = false;
    });
    // A shorten after each step the block is seen to make: with the block in
    // one transaction, the first step seen is its end.
    int during = 0;
    std::int64_t seen = 0;
    // Bounds the wait if the block never ends or its progress can't be seen; join still waits for
    // the thread afterwards.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (int n = 0; blocking && std::chrono::steady_clock::now() < deadline;) {
        const std::int64_t now = m_db->scalar(countDisabled);
        // No new step yet, or the count couldn't be read: -1 is never above seen, so a busy
        // database just means another try ten milliseconds later.
        if (now <= seen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        seen = now;
        Numbered codes({ "f" + std::to_string(1000000 + n) });
        try {
            shorten(m_otherKey, { "https://fine.test/" + std::to_string(n++) }, codes);
        } catch (const std::exception &e) {
            ADD_FAILURE() << "shorten " << n << " during the block: " << e.what();
            break;
        }
        // Counts a shorten only if the block is still running once it has returned. One that
        // merely waited for the block to finish finds the flag cleared and adds nothing.
        during += blocking ? 1 : 0;
    }
    block.join();
    EXPECT_EQ(disabled, kLinks);
    // A block in a single transaction would show just one step, its commit, and so give at most
    // one such shorten. Three can come about only if the block commits in parts.
    EXPECT_GE(during, 3) << "shortens finished while the block ran";
    EXPECT_EQ(admin().blockHost("big.test", "spam"), 0) << "a rerun finds nothing left";
}

TEST_P(AdminStoreTest, KeysetPagesVisitEveryLinkOnceNewestFirstWithFilters)
{
    // One batch: every link has the same second, so the code breaks the ties.
    std::vector<std::string> urls;
    // Of the 120 URLs, the 80 whose number isn't a multiple of 3 go to a.example. The 40 multiples
    // split evenly: the 20 odd ones to b.example and the 20 even ones to x.b.example. A search for
    // b.example therefore has to find 40.
    for (int i = 0; i < 120; ++i)
        urls.push_back("http://"
            + std::string(i % 3 ? "a.example"
                    : i % 2     ? "b.example"
                                : "x.b.example")
            + "/" + std::to_string(i));
    Numbered codes;
    const std::vector<std::string> made = shorten(m_key, urls, codes);
    // These two links may fall in a later second than the batch. The order by code still holds,
    // since their codes are drawn after the batch's.
    shorten(m_otherKey, { "http://a.example/other" }, codes);
    shorten(m_key, { "http://c.example/after-b" }, codes);

    auto pages = [&](LinkQuery query) {
        std::vector<std::string> seen;
        // The cap ends the loop when a keyset fails to move on; the repeated codes then show up in
        // the size checks. Ten pages are enough here: 122 links at 50 a page take three, and 40 at
        // seven take six.
        for (int page = 0; page < 10; ++page) {
            const LinkPage found = admin().links(query);
            for (const AdminLink &a : found.links)
                seen.push_back(a.link.code);
            if (!found.more)
                break;
            // The next page starts after the last link of this one, so a page that says there is
            // more must hold at least one link.
            query = query.after(found.links.back());
        }
        return seen;
    };
    LinkQuery all;
    all.limit = 50;
    const auto every = pages(all);
    EXPECT_EQ(every.size(), 122u);
    EXPECT_EQ(std::set<std::string>(every.begin(), every.end()).size(), 122u);
    EXPECT_TRUE(std::is_sorted(every.rbegin(), every.rend())) << "same second: by code, newest drawn first";

    // A host search: host name by host name, newest first within each, pages
    // of seven carrying on across the names.
    LinkQuery byHost = all;
    byHost.host = "b.example";
    byHost.limit = 7;
    const auto underB = pages(byHost);
    ASSERT_EQ(underB.size(), 40u);
    EXPECT_EQ(std::set<std::string>(underB.begin(), underB.end()).size(), 40u);
    std::vector<std::string> expected;
    // x.b.example comes first because the list runs down the reversed host keys, and the longer
    // key of a subdomain sorts above its parent's, which is a prefix of it.
    for (const char *host : { "x.b.example", "b.example" }) {
        std::vector<std::string> ofHost;
        for (int i = 0; i < 120; ++i)
            if (urls[std::size_t(i)].starts_with(std::string("http://") + host + "/"))
                ofHost.push_back(made[std::size_t(i)]);
        std::sort(ofHost.rbegin(), ofHost.rend());
        expected.insert(expected.end(), ofHost.begin(), ofHost.end());
    }
    EXPECT_EQ(underB, expected);
    // A keyset naming a host past the searched ones (a link edited by hand)
    // lets in no other host: c.example sorts between them.
    LinkQuery stray = byHost;
    stray.limit = 50;
    // Puts the start above any real link: the latest possible second, a code that sorts after
    // letters and digits, and a host whose key lies beyond b.example's range. The search then has
    // to stop at its own upper bound, so the result is the same 40 links.
    stray.before = std::make_pair(std::numeric_limits<std::int64_t>::max(), std::string("~"));
    stray.before_host = "zzz.example";
    EXPECT_EQ(pages(stray).size(), 40u);
    LinkQuery byKey = all;
    byKey.key_id = m_otherKey;
    ASSERT_EQ(pages(byKey).size(), 1u);
    LinkQuery byCode = all;
    byCode.code = every[7];
    EXPECT_EQ(pages(byCode), std::vector<std::string> { every[7] });
}

// SQLite's own count of the steps a statement took: the rows it walked, not
// a time. A page deep in the list by its keyset seeks to it, as the first
// page does, instead of walking every newer link (as the keyset written with
// OR did: a range on created alone, all links here sharing one second); a
// host search reads its page off the host index instead of sorting every link
// of the host (it did, and a host of ten million links took seconds a page).
TEST(AdminKeyset, APageWalksNoMoreRowsDeepInTheListOrOfAHostWithManyLinks)
{
    // Only SQLite offers a step counter per statement, so this test is not run for both engines.
    // The steps depend on the plan and the rows, not on how busy the machine is.
    Database db(Engine::Sqlite);
    const std::int64_t key = db.store->addKey("digest-one", "01", "first").id;
    // A connection of the test's own, since the counter belongs to a prepared statement and the
    // store doesn't hand its statements out. The SQL and the binding still come from admin_sql, so
    // the statement measured has the store's text.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open((db.folder() / "links.db").c_str(), &raw), SQLITE_OK);
    // 4,000 links of one second: half on a.example, half on names under it.
    ASSERT_EQ(sqlite3_exec(raw,
                  ("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3999) "
                   "INSERT INTO links (code, key_id, url_hash, long_url, created, host_reversed) "
                   "SELECT printf('c%06d', i), "
                      + std::to_string(key)
                      + ", randomblob(32), 'https://a.example/' || i, 1765000000, "
                        "CASE WHEN i % 2 THEN 'elpmaxe.a.' ELSE 'elpmaxe.a.' || (i % 7) || '.' END FROM n")
                      .c_str(),
                  nullptr, nullptr, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(raw);
    // Builds, binds and runs the list query for a set of filters and returns the steps it took. In
    // the bit set, 4 is the host filter and 8 the keyset. The keyset starts at c002001, an odd
    // number and so a link of a.example itself, about halfway down.
    const auto stepsOf = [&](unsigned filters) {
        sqlite3_stmt *stmt = nullptr;
        const std::string sql = admin_sql::linksQuery(filters, [](int n) { return "?" + std::to_string(n); });
        EXPECT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        LinkQuery query;
        if (filters & 4)
            query.host = "a.example";
        if (filters & 8) {
            query.before = std::make_pair(std::int64_t(1765000000), std::string("c002001"));
            query.before_host = "a.example";
        }
        // The statement was built from the bits, but the values are bound from the query. If the
        // two disagreed, values would land on the wrong parameters.
        EXPECT_EQ(admin_sql::linksFilters(query), filters);
        int n = 0;
        // Values arrive in the order of the numbered parameters, so counting up gives each its
        // place. SQLITE_TRANSIENT makes SQLite copy the text, which may be gone by the time the
        // statement runs.
        admin_sql::bindLinksQuery(query, filters, [&](const auto &value) {
            if constexpr (std::is_integral_v<std::decay_t<decltype(value)>>)
                sqlite3_bind_int64(stmt, ++n, value);
            else
                sqlite3_bind_text(stmt, ++n, value.c_str(), int(value.size()), SQLITE_TRANSIENT);
        });
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            ++rows;
        // Holding each variant to the same number of rows makes the step counts comparable; a
        // query that found fewer rows would look cheap for the wrong reason.
        EXPECT_EQ(rows, 51) << "filters " << filters;
        // Has to be read before the statement is finalized, because the counter goes with it.
        const int steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
        sqlite3_finalize(stmt);
        return steps;
    };
    const int firstPage = stepsOf(0);
    for (const unsigned filters : { 8u, 4u, 4u | 8u }) {
        const int steps = stepsOf(filters);
        // Twice the first page leaves room for extra seeks and comparisons. Walking some 2,000
        // links to deliver 51 would go far beyond it.
        EXPECT_LE(steps, 2 * firstPage)
            << "filters " << filters << ": first page " << firstPage << " steps, this " << steps;
    }
    sqlite3_close(raw);
}

// The same for a block's batches: the batch after 2,000 links of one host
// seeks to its place instead of walking the batches done before it.
TEST(AdminBlockBatches, ABatchDeepInAHostWalksNoMoreRowsThanTheFirst)
{
    Database db(Engine::Sqlite);
    const std::int64_t key = db.store->addKey("digest-one", "01", "first").id;
    const auto [first, last] = hostKeyRange("a.example");
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3999) "
        "INSERT INTO links (code, key_id, url_hash, long_url, created, host_reversed) SELECT printf('c%06d', "
        "i), "
        + std::to_string(key) + ", randomblob(32), 'https://a.example/' || i, 1765000000, '"
        + reversedHostKeyOfUrl("https://a.example/") + "' FROM n");
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open((db.folder() / "links.db").c_str(), &raw), SQLITE_OK);
    // Runs one batch that starts after the given second and code, and returns its steps.
    const auto stepsAfter = [&](std::int64_t created, const char *code) {
        sqlite3_stmt *stmt = nullptr;
        const std::string sql = admin_sql::blockBatchQuery([](int n) { return "?" + std::to_string(n); });
        EXPECT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        // The order follows blockBatchQuery's parameters: the end of the host range comes first,
        // then its beginning, and after them the second, the code and the batch size. Swapping the
        // first two would leave an empty range. The texts may be bound as static because they
        // outlive the statement.
        sqlite3_bind_text(stmt, 1, last.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, first.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 3, created);
        sqlite3_bind_text(stmt, 4, code, -1, SQLITE_STATIC);
        sqlite3_bind_int(stmt, 5, admin_sql::kBlockBatch);
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            ++rows;
        EXPECT_EQ(rows, admin_sql::kBlockBatch);
        const int steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
        sqlite3_finalize(stmt);
        return steps;
    };
    // The lowest possible second with an empty code sorts before any link, so this is the first
    // batch.
    const int firstBatch = stepsAfter(std::numeric_limits<std::int64_t>::min(), "");
    // After c002000 there are 1,999 links left, c002001 to c003999. The check on the row count
    // therefore needs kBlockBatch to be no larger than that.
    const int deep = stepsAfter(1765000000, "c002000");
    sqlite3_close(raw);
    EXPECT_LE(deep, 2 * firstBatch) << "first batch " << firstBatch << " steps, 2000 links down " << deep;
}

// Searches by a part of the long URL and by condition, alone and with the
// other filters, both ways a search is read (from the trigram index and by
// walking the list), a page at a time.
TEST_P(AdminStoreTest, SearchesFindAnyPartOfTheLongUrlAndFilterByCondition)
{
    // A fixed clock, handed to the query and to conditionOf. Whether a link has expired then
    // doesn't depend on when the test runs.
    const std::int64_t now = 1800000000;
    // One source serves both the batch and the links made one by one, so later links always get
    // later codes, and newest first is the same as last code first.
    Numbered codes;
    // Plain links, one batch: they share a second, their codes order them.
    const std::vector<std::string> urls
        = { "https://shop.example/spring-sale/shoes?utm=news_1", "https://shop.example/autumn/coats",
              "https://blog.example/2026/spring-notes", "https://blog.example/100%25-off",
              "https://news.example/caf%C3%A9?q=a_b", "https://news.example/SPRING/upper" };
    const std::vector<std::string> plain = shorten(m_key, urls, codes);
    ASSERT_EQ(plain.size(), urls.size());
    auto own = [&](const std::string &url, std::optional<std::int64_t> expires,
                   std::optional<std::int64_t> max_visits) {
        const auto made
            = store().addOwnLink({ m_otherKey, url, hashOf(url), "", expires, max_visits }, codes);
        return made.code;
    };
    // The three links sit on either side of both limits: this one ended ten seconds before now,
    // the next has had 3 of its 3 visits, and the last has an hour and one visit left, so it
    // counts as active.
    const std::string expired = own("https://ends.example/gone-spring", now - 10, std::nullopt);
    const std::string ended = own("https://ends.example/full-spring", std::nullopt, 3);
    const std::string ending = own("https://ends.example/later-spring", now + 3600, 3);
    store().addVisits({ { ended, 3, now - 5 }, { ending, 2, now - 5 } });
    ASSERT_TRUE(admin().setLinkState(plain[1], LinkState::Disabled, "broken"));
    ASSERT_TRUE(admin().setLinkState(plain[2], LinkState::Deleted, "gone"));

    struct Case
    {
        const char *name;
        std::string contains;
        std::optional<LinkCondition> condition;
        std::string host;
        std::optional<std::int64_t> key;
        std::vector<std::string> found;
    };
    // A condition or key left empty filters nothing, so a plain search for "spring" also finds the
    // deleted, expired and ended links, six in all. The "n/" row has two characters, too few for a
    // trigram index to look up, and must still find autumn/coats.
    const std::vector<Case> cases = {
        { "a middle part, any case", "spring", {}, "", {},
            { ending, ended, expired, plain[5], plain[2], plain[0] } },
        { "a middle part of the path only", "sale/sho", {}, "", {}, { plain[0] } },
        { "a part of the host", "og.exam", {}, "", {}, { plain[3], plain[2] } },
        { "a wildcard taken literally: %", "100%25", {}, "", {}, { plain[3] } },
        { "a wildcard taken literally: _", "a_b", {}, "", {}, { plain[4] } },
        { "no such part", "winter", {}, "", {}, {} },
        { "shorter than a trigram", "n/", {}, "", {}, { plain[1] } },
        { "encoded as stored", "caf%c3%a9", {}, "", {}, { plain[4] } },
        { "active", "", LinkCondition::Active, "", {}, { ending, plain[5], plain[4], plain[3], plain[0] } },
        { "disabled", "", LinkCondition::Disabled, "", {}, { plain[1] } },
        { "deleted", "", LinkCondition::Deleted, "", {}, { plain[2] } },
        { "ended at its most visits", "", LinkCondition::Ended, "", {}, { ended } },
        { "expired past its time", "", LinkCondition::Expired, "", {}, { expired } },
        { "a part and a condition", "spring", LinkCondition::Active, "", {}, { ending, plain[5], plain[0] } },
        { "a part and a host", "spring", {}, "ends.example", {}, { ending, ended, expired } },
        { "a part and a key", "spring", {}, "", m_key, { plain[5], plain[2], plain[0] } },
        { "a condition and a host", "", LinkCondition::Active, "shop.example", {}, { plain[0] } },
    };
    for (const Case &c : cases) {
        // With 50 a result fits on one page; with 2 the same six hits take three pages, so the
        // filters also have to hold together with the keyset.
        for (const int limit : { 50, 2 }) {
            LinkQuery query;
            query.contains = c.contains;
            query.condition = c.condition;
            query.host = c.host;
            query.key_id = c.key;
            query.now = now;
            query.limit = limit;
            std::vector<std::string> seen;
            for (int page = 0; page < 10; ++page) {
                const LinkPage found = admin().links(query);
                for (const AdminLink &a : found.links) {
                    seen.push_back(a.link.code);
                    if (c.condition) {
                        // The condition is worked out twice, in the query's filter and by
                        // conditionOf from the row. A link found under one name must not be shown
                        // under another.
                        EXPECT_EQ(conditionOf(a, now), *c.condition) << c.name << ": " << a.link.code;
                    }
                }
                if (!found.more)
                    break;
                query = query.after(found.links.back());
            }
            // The plain links share a second and the own ones come after,
            // with later codes: newest first is by code, last first.
            std::vector<std::string> expected = c.found;
            // Sorting here means the order within a row of the table has no effect; only which
            // links it names counts.
            std::sort(expected.rbegin(), expected.rend());
            EXPECT_EQ(seen, expected) << c.name << ", pages of " << limit;
        }
    }
}

// A part that many links hold, or a few among many: newest first pages by
// keyset, whether the list is walked (SQLite) or the planner reads the
// trigram index (PostgreSQL).
TEST_P(AdminStoreTest, ASearchAmongManyLinksPagesNewestFirst)
{
    constexpr int kLinks = 30000;
    // Each link gets a second of its own, 1765000000 + i, so newest first means highest number
    // first, whatever the order of the codes as text.
    m_db->exec(GetParam() == Engine::Postgres
            ? "INSERT INTO links (code, key_id, url_hash, long_url, created) SELECT 'm' || i, "
                + std::to_string(m_key)
                + ", decode(md5(i::text), 'hex'), 'https://many.test/common-part/' || i, 1765000000 + i "
                  "FROM generate_series(1, "
                + std::to_string(kLinks) + ") AS i"
            : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                + std::to_string(kLinks)
                + ") INSERT INTO links (code, key_id, url_hash, long_url, created) SELECT 'm' || i, "
                + std::to_string(m_key)
                + ", randomblob(32), 'https://many.test/common-part/' || i, 1765000000 + i FROM n");
    ASSERT_TRUE(admin().setLinkState("m15000", LinkState::Disabled, "x"));
    auto found = [&](const std::string &part, std::optional<LinkCondition> condition, int pages) {
        LinkQuery query;
        query.contains = part;
        query.condition = condition;
        query.limit = 50;
        std::vector<std::string> seen;
        for (int page = 0; page < pages; ++page) {
            const LinkPage got = admin().links(query);
            for (const AdminLink &a : got.links)
                seen.push_back(a.link.code);
            if (!got.more)
                break;
            query = query.after(got.links.back());
        }
        return seen;
    };
    std::vector<std::string> newest;
    for (int i = kLinks; i > kLinks - 100; --i)
        newest.push_back("m" + std::to_string(i));
    EXPECT_EQ(found("COMMON-PART/", std::nullopt, 2), newest);
    // Matches m2999 and the ten numbers 29990 to 29999. m2999 comes last although its text is a
    // prefix of the others, because it is much older.
    EXPECT_EQ(found("common-part/2999", std::nullopt, 5),
        (std::vector<std::string> { "m29999", "m29998", "m29997", "m29996", "m29995", "m29994", "m29993",
            "m29992", "m29991", "m29990", "m2999" }));
    EXPECT_EQ(found("common-part/", LinkCondition::Disabled, 5), std::vector<std::string> { "m15000" });
    // The part matches 150, 1500 to 1509 and 15000 to 15099, which is 111 links, but only one of
    // them is disabled. The condition has to be applied before the page is cut, or the link could
    // be missed.
    EXPECT_EQ(found("common-part/150", LinkCondition::Disabled, 5), std::vector<std::string> { "m15000" });
}

// A search follows every write of a long URL: a copy's rows that replace a
// link's URL, and a deleted row (on PostgreSQL, through its trigram index).
TEST_P(AdminStoreTest, ASearchFollowsEveryWriteOfALongUrl)
{
    Numbered codes;
    const std::string code = shorten(m_key, { "https://first.example/original-words" }, codes).front();
    auto found = [&](const std::string &part) {
        LinkQuery query;
        query.contains = part;
        std::vector<std::string> seen;
        for (const AdminLink &a : admin().links(query).links)
            seen.push_back(a.link.code);
        return seen;
    };
    EXPECT_EQ(found("original-words"), std::vector<std::string> { code });
    std::vector<Row> rows = admin().readRows(CopiedTable::Links, std::nullopt, 10);
    ASSERT_EQ(rows.size(), 1u);
    // A row holds the table's columns in order: code, key id, hash, long URL and so on. Only the
    // URL is changed, so writing the row back replaces the link with the same code rather than
    // adding one.
    rows[0][3] = "https://first.example/replaced-words"; // long_url
    admin().writeRows(CopiedTable::Links, rows);
    EXPECT_EQ(found("original-words"), std::vector<std::string> {});
    EXPECT_EQ(found("replaced-words"), std::vector<std::string> { code });
    m_db->exec("DELETE FROM links WHERE code = '" + code + "'");
    EXPECT_EQ(found("replaced-words"), std::vector<std::string> {});
    if (GetParam() == Engine::Postgres) {
        // The search gives the same answers with or without the index, so its presence has to be
        // checked separately.
        EXPECT_EQ(m_db->scalar("SELECT COUNT(*) FROM pg_indexes WHERE indexname = 'links_long_url_trgm'"), 1);
    }
}

// Visits are grouped by the UTC day of their time, its seconds divided by 86400. The 3 and 2 of
// today add up to 5, the 4 from two days ago form a day of their own, and the total is 9. The 5
// visits of an unknown code count nowhere.
TEST_P(AdminStoreTest, TheVisitFlushFillsTheDailyTableAndTheDashboard)
{
    const std::string code = shortenOne("http://example.com/v");
    const std::int64_t today = std::int64_t(std::time(nullptr)) / 86400;
    store().addVisits({ { code, 3, today * 86400 + 10 }, { "nothere", 5, today * 86400 } });
    store().addVisits({ { code, 2, today * 86400 + 20 } });
    store().addVisits({ { code, 4, (today - 2) * 86400 } });
    // Reads thirty days, today included. Days without visits have no entry, so two come back, the
    // oldest first.
    const auto days = admin().dailyVisits(code, today - 29);
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[0].day, today - 2);
    EXPECT_EQ(days[0].visits, 4);
    EXPECT_EQ(days[1].visits, 5);
    const Dashboard d = admin().dashboard(today);
    EXPECT_EQ(d.links, 1);
    EXPECT_EQ(d.visits_today, 5);
    EXPECT_EQ(d.visits_total, 9);
    ASSERT_EQ(d.top_week.size(), 1u);
    EXPECT_EQ(d.top_week[0], std::make_pair(code, std::int64_t(9)));
}

TEST_P(AdminStoreTest, SessionsEndWhenTheyExpireOrTheirKeyIsRevoked)
{
    const AdminKey key = admin().addAdminKey("admin-digest", "77", "ops");
    EXPECT_EQ(admin().findAdminKey("admin-digest")->id, key.id);
    EXPECT_FALSE(admin().findAdminKey("digest-one")) << "an application key is no admin key";
    const std::int64_t now = std::int64_t(std::time(nullptr));
    admin().addSession("s1", { key.id, "token", now + 100 });
    EXPECT_EQ(admin().findSession("s1", now)->csrf, "token");
    // The end is exclusive: a session that ends at now + 100 is already gone at that very second.
    EXPECT_FALSE(admin().findSession("s1", now + 100));
    admin().deleteSession("s1");
    EXPECT_FALSE(admin().findSession("s1", now));
    admin().addSession("s2", { key.id, "token2", now + 100 });
    // The session still had 100 seconds to run, so what ends it here is the revoked key alone.
    ASSERT_TRUE(admin().revokeAdminKey(key.id));
    EXPECT_FALSE(admin().findSession("s2", now));
}

// Every row of every copied table, as read back.
std::vector<std::vector<Row>> contents(AdminStore &store)
{
    std::vector<std::vector<Row>> all;
    for (CopiedTable table : kCopiedTables) {
        std::vector<Row> rows;
        std::optional<Row> after;
        for (;;) {
            auto batch = store.readRows(table, after, 5000);
            rows.insert(rows.end(), batch.begin(), batch.end());
            if (batch.size() < 5000)
                break;
            after = Row(batch.back().begin(), batch.back().begin() + shapeOf(table).key_columns);
        }
        // The engines' collations order text keys differently.
        std::sort(rows.begin(), rows.end());
        all.push_back(std::move(rows));
    }
    return all;
}

// The admin side checks the SQLite file as the links do: a take-down or a
// block written into a file no restart finds would be lost.
enum class Taken { Deleted, Replaced, Truncated };

// Needs no fixture of its own; the parameter is the way the file is lost while the store has it
// open.
class AdminFileTakenAway : public ::testing::TestWithParam<Taken>
{
};

std::string takenName(const ::testing::TestParamInfo<Taken> &info)
{
    static const char *names[] = { "deleted", "replaced", "truncated" };
    // Indexed by the enumerator's value, so the names must stand in the order of Taken.
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(SQLite, AdminFileTakenAway,
    ::testing::Values(Taken::Deleted, Taken::Replaced, Taken::Truncated), takenName);

TEST_P(AdminFileTakenAway, EveryCallIsUnavailable)
{
    Database db(Engine::Sqlite);
    const std::filesystem::path file = db.folder() / "links.db";
    // Shows that the admin store works on the file before it is taken away, so the errors below
    // come from the loss and not from a store that never opened.
    ASSERT_NO_THROW(db.admin->blockHost("before.example", "spam"));
    switch (GetParam()) {
    case Taken::Deleted:
        // On POSIX an open file lives on after its name is removed. Without a check of the path,
        // writes would go on succeeding into a file that nobody can open again.
        std::filesystem::remove(file);
        break;
    case Taken::Replaced:
        std::filesystem::copy_file(file, db.folder() / "copy.db");
        // The new file has been made as a copy, but it is a different file from the one the store
        // has open, so looking at the contents alone would not tell them apart.
        std::filesystem::rename(db.folder() / "copy.db", file);
        break;
    case Taken::Truncated:
        std::filesystem::resize_file(file, 0);
        break;
    }
    // One write and two reads, since a read from the lost file would mislead just as a write to it
    // would vanish.
    EXPECT_THROW(db.admin->blockHost("evil.example", "malware"), StoreUnavailable);
    EXPECT_THROW(db.admin->blockedHosts(), StoreUnavailable);
    EXPECT_THROW(db.admin->linkState("nothere"), StoreUnavailable);
}

TEST(AdminCopy, SqliteToPostgresAndBackKeepsEveryRowOfAHundredThousandLinks)
{
    if (!postgresCluster())
        GTEST_SKIP() << "VESSARO_TEST_POSTGRES is not set";
    Database source(Engine::Sqlite, "source");
    Database middle(Engine::Postgres, "middle");
    Database back(Engine::Sqlite, "back");
    const KeyRecord key = source.store->addKey("digest-a", "11", "label with 'quotes' and 中文");
    // 0.1 has no exact binary form, so it shows whether a rate passes through the text form of a
    // row and back unchanged.
    source.store->setKeyRate(key.id, 0.1, 3.5);
    source.admin->addAdminKey("admin-digest", "22", "ops");
    std::vector<Row> links;
    std::vector<Row> counts;
    std::vector<Row> daily;
    for (int i = 0; i < 100000; ++i) {
        std::string number = std::to_string(i);
        // Mixes upper and lower case on purpose: by bytes "Z" comes before "a", while many
        // language collations put it after. A copy that goes by key has to reach every link either
        // way.
        const std::string code = (i % 2 ? "Z" : "a") + std::string(6 - number.size(), '0') + number;
        std::string hash = hashOf(code);
        // Puts a zero byte inside the binary column, where code that treated it as a C string
        // would cut it short.
        hash[5] = '\0';
        links.push_back({ code, std::to_string(key.id), hash,
            "http://h" + std::to_string(i % 97) + ".example/" + number, std::to_string(1700000000 + i / 10),
            std::to_string(i % 50 == 0 ? 1 : 0), i % 50 == 0 ? "spam" : "", std::nullopt,
            // Some made for their own purpose: with a chosen name's kind, an end.
            std::to_string(i % 100 == 7 ? 2 : 0),
            i % 100 == 7 ? std::optional<std::string>("1900000000") : std::nullopt,
            i % 100 == 7 ? std::optional<std::string>("5") : std::nullopt });
        // Leaves gaps to be copied as they are: each thirteenth link has no count at all, and
        // where the number is a multiple of 11 the last-visit time is null, which must not turn
        // into 0 or empty text.
        if (i % 13)
            counts.push_back({ code, std::to_string(i % 13),
                i % 11 ? std::optional<std::string>(std::to_string(1700000000 + i)) : std::nullopt });
        if (i % 7 == 0)
            daily.push_back({ code, std::to_string(19700 + i % 5), std::to_string(i % 13 + 1) });
    }
    source.admin->writeRows(CopiedTable::Links, links);
    source.admin->writeRows(CopiedTable::VisitCounts, counts);
    source.admin->writeRows(CopiedTable::VisitsDaily, daily);
    // The audit log goes with the rest, its rows as they were.
    const Actor by { AuditSource::Page, "ops 中文 'quoted'", 1, "2001:db8::1" };
    source.admin->blockHost("h3.example", "malware", &by);

    copyRows(*source.admin, *middle.admin);
    copyRows(*middle.admin, *back.admin);
    const auto expected = contents(*source.admin);
    // Position 2 in kCopiedTables is the links table. The size check keeps the comparisons below
    // from passing on empty tables.
    EXPECT_EQ(expected[2].size(), 100000u);
    EXPECT_EQ(contents(*middle.admin), expected);
    EXPECT_EQ(contents(*back.admin), expected);
    EXPECT_EQ(summarise(*middle.admin)[2].checksum, summarise(*source.admin)[2].checksum);

    // A rerun changes nothing; keys added afterwards get new ids.
    copyRows(*source.admin, *middle.admin);
    EXPECT_EQ(contents(*middle.admin), expected);
    // The copied keys brought their ids with them, so the target has to move its own numbering
    // past them, or the next key would collide.
    EXPECT_GT(middle.store->addKey("digest-new", "33", "after").id, key.id);
    EXPECT_EQ(middle.store->resolve("Z000001"), "http://h1.example/1");
    // Number 7 is odd, hence the "Z", and leaves 7 when divided by 100, so it is one of the links
    // given an end time and a limit of 5 visits.
    const auto ending = middle.store->endingLink("Z000007");
    ASSERT_TRUE(ending) << "a link's end is copied with it";
    EXPECT_EQ(ending->expires, 1900000000);
    EXPECT_EQ(ending->max_visits, 5);
    const AuditPage log = back.admin->auditLog({});
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].actor.name, by.name);
    EXPECT_EQ(log.entries[0].actor.address, by.address);
    EXPECT_EQ(log.entries[0].what.object, "h3.example");
    // New rows are numbered after the copied ones, newest first as before.
    ASSERT_TRUE(middle.admin->unblockHost("h3.example", &by));
    EXPECT_EQ(middle.admin->auditLog({}).entries.at(0).what.action, kAuditBlockRemove);
}

TEST(AdminBackup, ABackupUnderWriteLoadHoldsEveryLinkAcknowledgedBeforeIt)
{
    Database db(Engine::Sqlite);
    const std::int64_t key = db.store->addKey("digest-a", "11", "load").id;
    std::atomic<bool> stop { false };
    // Goes up only after shortenBatch has returned, so a value read from it never runs ahead of
    // what is committed.
    std::atomic<int> acknowledged { 0 };
    Numbered codes;
    std::thread writer([&] {
        for (int batch = 0; !stop; ++batch) {
            std::vector<ShortenItem> items;
            for (int i = 0; i < 50; ++i) {
                const std::string url
                    = "http://load.example/" + std::to_string(batch) + "/" + std::to_string(i);
                items.push_back({ key, url, hashOf(url) });
            }
            db.store->shortenBatch(items, codes);
            acknowledged += 50;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (acknowledged < 2000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (acknowledged < 2000) {
        stop = true;
        // FAIL returns from the test, and destroying a thread that hasn't been joined ends the
        // program, so the writer is stopped and joined first.
        writer.join();
        FAIL() << "the writer did not get going";
    }
    // Read before the backup starts. Links committed while it runs may or may not be in it, so the
    // size check asks for at least this many.
    const int before = acknowledged;
    const auto file = db.folder() / "backup.db";
    db.admin->backup(file);
    stop = true;
    writer.join();

    auto copy = openSqliteAdminStore(file.string());
    LinkQuery all;
    all.limit = 1000000;
    const auto page = copy->links(all);
    EXPECT_GE(page.links.size(), std::size_t(before));
    std::set<std::string> held;
    for (const auto &a : page.links)
        held.insert(a.link.code);
    // Codes are drawn in order, and a batch commits whole.
    for (int n = 0; n < before; ++n) {
        // Builds the code just as Numbered does. Batch b took the 50 codes from 50 * b on, so the
        // first links to be acknowledged are exactly the numbers below before.
        const std::string number = std::to_string(n);
        ASSERT_TRUE(held.count("n" + std::string(6 - number.size(), '0') + number)) << n;
    }
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".partial"));
}

// The audit log: each change, given who makes it, writes its row in its own
// transaction, and only when it changes something.
const Actor kPageActor { AuditSource::Page, "ops <i>", 3, "203.0.113.9" };
// Unlike the page's actor this one has no admin key id, so the two between them cover both a set
// and an empty column.
const Actor kCommandLineActor { AuditSource::CommandLine, "root (sudo by alice)", std::nullopt, "local" };

// One kind of change together with what its audit row must say. run takes the actor, so a row can
// be tried while writes are refused and then again for real.
struct AuditedChange
{
    const char *name;
    // Made before each try, without a record.
    std::function<void(AdminStoreTest &)> prepare;
    std::function<void(AdminStoreTest &, const Actor *)> run;
    // Whether the change is in the database.
    std::function<bool(AdminStoreTest &)> done;
    const char *action;
    // A function rather than a text, because the ids of the keys are known only once the change
    // that makes them has run.
    std::function<std::string(AdminStoreTest &)> object;
    const char *detail;
    bool counted; // it bumps the change counter after its record
};

// Adds to the fixture a way to make writes to one table fail. The base's tests belong to its own
// suite and don't run again here, and this suite needs an instantiation of its own.
class AuditLogTest : public AdminStoreTest
{
protected:
    std::int64_t entries() const { return m_db->scalar("SELECT COUNT(*) FROM audit_log"); }
    // A statement of the table refused from here on, until allowed again.
    void refuse(const char *table)
    {
        // PostgreSQL takes one trigger for both insert and update, SQLite needs one for each. In
        // SQLite the ABORT undoes only the statement that failed, so it is up to the store to roll
        // back what its transaction had done before.
        const std::string name = std::string("refuse_") + table;
        if (GetParam() == Engine::Postgres)
            m_db->exec(
                "CREATE OR REPLACE FUNCTION refused() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
                "EXCEPTION 'refused by the test'; END $$; CREATE TRIGGER "
                + name + " BEFORE INSERT OR UPDATE ON " + table
                + " FOR EACH ROW EXECUTE FUNCTION refused();");
        else
            m_db->exec("CREATE TRIGGER " + name + "_insert BEFORE INSERT ON " + table
                + " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END; CREATE TRIGGER " + name
                + "_update BEFORE UPDATE ON " + table
                + " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
    }
    void allow(const char *table)
    {
        // Must build the same names as refuse, or the trigger stays and later changes go on
        // failing. The PostgreSQL function is left in place, which is why refuse creates it with
        // OR REPLACE.
        const std::string name = std::string("refuse_") + table;
        if (GetParam() == Engine::Postgres)
            m_db->exec("DROP TRIGGER " + name + " ON " + table + ";");
        else
            m_db->exec("DROP TRIGGER " + name + "_insert; DROP TRIGGER " + name + "_update;");
    }
};

INSTANTIATE_TEST_SUITE_P(
    Engines, AuditLogTest, ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

// Shortens a URL for the first key with the given code on offer and returns the code the store
// settled on, which is an older one if the key already has the URL.
std::string shortenCode(AdminStoreTest &t, const std::string &url, const std::string &code, const Actor *by)
{
    Numbered codes({ code });
    const std::string hash = hashOf(url);
    return t.store_().shortenBatch({ ShortenItem { t.key(), url, hash } }, codes, by).at(0);
}

TEST_P(AuditLogTest, EachChangeIsRecordedInItsOwnTransaction)
{
    const std::string linkCode = shortenOne("http://example.com/audited");
    std::int64_t keyId = 0;
    std::int64_t adminKeyId = 0;
    // The rows run in order and build on each other: the link is disabled, enabled and then
    // deleted for good, and a key is added, rated and then revoked. done must be false before its
    // row runs. The block is given as "EVIL.example." and must be recorded as evil.example.
    const std::vector<AuditedChange> changes = {
        { "disable", {},
            [&](AdminStoreTest &t, const Actor *by) {
                t.admin_().setLinkState(linkCode, LinkState::Disabled, "phishing <x>", by);
            },
            [&](AdminStoreTest &t) { return t.admin_().linkState(linkCode) == LinkState::Disabled; },
            kAuditLinkDisable, [&](AdminStoreTest &) { return linkCode; }, "phishing <x>", true },
        { "enable", {},
            [&](AdminStoreTest &t, const Actor *by) {
                t.admin_().setLinkState(linkCode, LinkState::Active, "", by);
            },
            [&](AdminStoreTest &t) { return t.admin_().linkState(linkCode) == LinkState::Active; },
            kAuditLinkEnable, [&](AdminStoreTest &) { return linkCode; }, "", true },
        { "delete", {},
            [&](AdminStoreTest &t, const Actor *by) {
                t.admin_().setLinkState(linkCode, LinkState::Deleted, "asked", by);
            },
            [&](AdminStoreTest &t) { return t.admin_().linkState(linkCode) == LinkState::Deleted; },
            kAuditLinkDelete, [&](AdminStoreTest &) { return linkCode; }, "asked", true },
        { "block", {},
            [](AdminStoreTest &t, const Actor *by) { t.admin_().blockHost("EVIL.example.", "malware", by); },
            [](AdminStoreTest &t) { return !t.admin_().blockedHosts().empty(); }, kAuditBlockAdd,
            [](AdminStoreTest &) { return std::string("evil.example"); }, "malware", true },
        { "unblock", {},
            [](AdminStoreTest &t, const Actor *by) { t.admin_().unblockHost("evil.example", by); },
            [](AdminStoreTest &t) { return t.admin_().blockedHosts().empty(); }, kAuditBlockRemove,
            [](AdminStoreTest &) { return std::string("evil.example"); }, "", true },
        { "add key", {},
            [&](AdminStoreTest &t, const Actor *by) {
                // Caught by reference, so the rows for rating and revoking use the id set here. A
                // refused try throws before the assignment and leaves it alone.
                keyId = t.store_().addKey("digest-audit", "55", "laptop <b>", by).id;
            },
            [](AdminStoreTest &t) { return t.store_().findKey("digest-audit").has_value(); }, kAuditKeyAdd,
            [&](AdminStoreTest &) { return keyObject(keyId, "laptop <b>"); }, "", true },
        { "rate key", {},
            [&](AdminStoreTest &t, const Actor *by) { t.store_().setKeyRate(keyId, 2.5, 10.0, by); },
            [](AdminStoreTest &t) { return t.store_().findKey("digest-audit")->rate_per_second == 2.5; },
            kAuditKeyRate, [&](AdminStoreTest &) { return keyObject(keyId, "laptop <b>"); }, "2.5/s burst 10",
            true },
        { "revoke key", {}, [&](AdminStoreTest &t, const Actor *by) { t.store_().revokeKey(keyId, by); },
            [](AdminStoreTest &t) { return t.store_().findKey("digest-audit")->revoked.has_value(); },
            kAuditKeyRevoke, [&](AdminStoreTest &) { return keyObject(keyId, "laptop <b>"); }, "", true },
        { "add admin key", {},
            [&](AdminStoreTest &t, const Actor *by) {
                adminKeyId = t.admin_().addAdminKey("admin-digest", "77", "night shift", by).id;
            },
            [](AdminStoreTest &t) { return t.admin_().findAdminKey("admin-digest").has_value(); },
            kAuditAdminKeyAdd, [&](AdminStoreTest &) { return keyObject(adminKeyId, "night shift"); }, "",
            false },
        { "revoke admin key", {},
            [&](AdminStoreTest &t, const Actor *by) { t.admin_().revokeAdminKey(adminKeyId, by); },
            [](AdminStoreTest &t) { return t.admin_().findAdminKey("admin-digest")->revoked.has_value(); },
            kAuditAdminKeyRevoke, [&](AdminStoreTest &) { return keyObject(adminKeyId, "night shift"); }, "",
            false },
        { "add plain link", {},
            [](AdminStoreTest &t, const Actor *by) {
                shortenCode(t, "http://example.com/plain", "plain01", by);
            },
            [](AdminStoreTest &t) { return t.admin_().linkState("plain01").has_value(); }, kAuditLinkAdd,
            [](AdminStoreTest &) { return std::string("plain01"); }, "http://example.com/plain", false },
        { "add named link", {},
            [](AdminStoreTest &t, const Actor *by) {
                Numbered codes;
                const std::string url = "http://example.com/named";
                // 1893456000 is 2030-01-01T00:00:00Z in Unix time, the text the detail below has
                // to show beside the limit of 5 visits.
                t.store_().addOwnLink(
                    OwnLinkItem { t.key(), url, hashOf(url), "my-name", 1893456000, 5 }, codes, by);
            },
            [](AdminStoreTest &t) { return t.admin_().linkState("my-name").has_value(); }, kAuditLinkAdd,
            [](AdminStoreTest &) { return std::string("my-name"); },
            "http://example.com/named, ends at 2030-01-01T00:00:00Z, ends after 5 visits", false },
    };
    bool page = true;
    for (const AuditedChange &change : changes) {
        SCOPED_TRACE(change.name);
        const Actor &by = page ? kPageActor : kCommandLineActor;
        page = !page;
        const std::int64_t before = entries();
        // Its record refused: the change is not made either.
        refuse("audit_log");
        // Each row is tried with the audit table refused first. A change committed before its
        // record would pass as done in the check that follows.
        EXPECT_ANY_THROW(change.run(*this, &by));
        allow("audit_log");
        EXPECT_FALSE(change.done(*this)) << "done without its record";
        // Refused after its record was written: the record goes with it.
        if (change.counted) {
            // Here the record itself can be written and the change counter fails after it. Both
            // have to be undone, which the count of entries below confirms.
            refuse("key_changes");
            EXPECT_ANY_THROW(change.run(*this, &by));
            allow("key_changes");
            EXPECT_FALSE(change.done(*this));
        }
        EXPECT_EQ(entries(), before) << "recorded without being done";

        // The real run comes last, so it also shows that the refused tries left nothing in its
        // way, such as a digest or a name already taken.
        change.run(*this, &by);
        ASSERT_TRUE(change.done(*this));
        ASSERT_EQ(entries(), before + 1);
        const AuditEntry newest = admin().auditLog({}).entries.at(0);
        EXPECT_EQ(newest.what.action, change.action);
        EXPECT_EQ(newest.what.object, change.object(*this));
        EXPECT_EQ(newest.what.detail, change.detail);
        EXPECT_EQ(newest.actor.source, by.source);
        EXPECT_EQ(newest.actor.name, by.name);
        EXPECT_EQ(newest.actor.admin_key_id, by.admin_key_id);
        EXPECT_EQ(newest.actor.address, by.address);
        // Allows a minute between the recorded time and now, in either direction, for slow runs.
        EXPECT_LE(std::abs(newest.at - std::int64_t(std::time(nullptr))), 60);
    }

    // What changes nothing records nothing; nor does a change no one is named for.
    const std::int64_t before = entries();
    const Actor *by = &kCommandLineActor;
    EXPECT_FALSE(admin().setLinkState("nothere", LinkState::Disabled, "", by));
    EXPECT_FALSE(admin().setLinkState(linkCode, LinkState::Active, "", by)) << "deleted";
    EXPECT_FALSE(admin().unblockHost("never.example", by));
    EXPECT_FALSE(store().revokeKey(9999, by));
    EXPECT_FALSE(store().setKeyRate(9999, 1.0, 1.0, by));
    EXPECT_FALSE(admin().revokeAdminKey(9999, by));
    // The key already has this URL, so its old code comes back, "other01" is not used, and there
    // is nothing to record.
    EXPECT_EQ(shortenCode(*this, "http://example.com/plain", "other01", by), "plain01") << "handed back";
    Numbered codes;
    const std::string url = "http://example.com/named";
    // The same name and URL count as the existing link even though no end time is given this time.
    EXPECT_EQ(store()
                  .addOwnLink(OwnLinkItem { key(), url, hashOf(url), "my-name", std::nullopt, 5 }, codes, by)
                  .outcome,
        OwnLinkOutcome::Existing);
    // This call and the next do change the database but name no actor, so they leave no entry
    // either.
    shortenOne("http://example.com/by-the-api");
    admin().blockHost("quiet.example", "");
    EXPECT_EQ(entries(), before);
}

TEST_P(AuditLogTest, NewestFirstByKeyset)
{
    for (int i = 0; i < 5; ++i)
        admin().blockHost("h" + std::to_string(i) + ".example", "", &kCommandLineActor);
    AuditQuery query;
    query.limit = 2;
    std::vector<std::string> seen;
    for (int page = 0; page < 3; ++page) {
        const AuditPage found = admin().auditLog(query);
        // Five entries at two a page come as 2, 2 and 1, with more set on the first two pages
        // only.
        ASSERT_EQ(found.entries.size(), page < 2 ? 2u : 1u);
        EXPECT_EQ(found.more, page < 2);
        for (const AuditEntry &e : found.entries)
            seen.push_back(e.what.object);
        // The id is exclusive: the next page starts below the last entry shown, so none is
        // repeated.
        query.before_id = found.entries.back().id;
    }
    EXPECT_EQ(seen,
        (std::vector<std::string> { "h4.example", "h3.example", "h2.example", "h1.example", "h0.example" }));
}

// A database as the previous program left it (schema 7): the upgrade adds
// the log beside what is there, and the log works at once.
TEST_P(AuditLogTest, TheUpgradeFromSchemaSevenAddsTheLogInPlace)
{
    Database old(GetParam(), "seven", false);
    std::string schema7 = "CREATE TABLE schema_version (version INTEGER NOT NULL);";
    for (const Migration &step : migrations()) {
        if (step.version > 7)
            break;
        // This step works on host keys through code and not by its SQL alone, so its end result is
        // written out by hand after the loop.
        if (step.reads_host_keys)
            continue; // no links yet: the step's columns are added below
        schema7 += std::string(GetParam() == Engine::Postgres ? step.postgres : step.sqlite);
        schema7 += "INSERT INTO schema_version VALUES (" + std::to_string(step.version) + ");";
    }
    // COLLATE "C" makes PostgreSQL compare the keys byte by byte, which a range over reversed
    // hosts needs. On SQLite only the index of the old column goes, the column itself stays.
    schema7 += std::string("ALTER TABLE links ADD COLUMN host_reversed TEXT")
        + (GetParam() == Engine::Postgres ? " COLLATE \"C\"; ALTER TABLE links DROP COLUMN host;"
                                          : "; DROP INDEX links_host_created;")
        + "CREATE INDEX links_host_reversed ON links(host_reversed, created, code);"
          "INSERT INTO schema_version VALUES (5);";
    old.exec(schema7
        + "INSERT INTO api_keys (id, digest, last_two, label, created) VALUES (1, 'd', '01', 'old', 1);"
          "INSERT INTO links (code, key_id, url_hash, long_url, created, host_reversed) VALUES "
          "('oldlink', 1, 'a', 'https://old.example/', 1, 'example.old.');");
    // The row for version 5 was inserted after those for 6 and 7, so this also shows that the
    // version is the highest one and not the last one written.
    ASSERT_EQ(old.store->schemaVersion(), 7);
    old.store->migrate();
    EXPECT_EQ(old.store->schemaVersion(), migrations().back().version);
    EXPECT_EQ(old.store->resolve("oldlink"), "https://old.example/");
    EXPECT_TRUE(old.admin->auditLog({}).entries.empty());
    ASSERT_TRUE(old.admin->setLinkState("oldlink", LinkState::Disabled, "spam", &kPageActor));
    const AuditPage log = old.admin->auditLog({});
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].what.object, "oldlink");
    EXPECT_EQ(log.entries[0].actor.name, "ops <i>");
}

} // namespace
} // namespace vessaro::server
