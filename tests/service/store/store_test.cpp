// One behaviour for both storage engines: every case below runs on a fresh
// SQLite file and on a fresh PostgreSQL database. The PostgreSQL rows need a
// running cluster named by VESSARO_TEST_POSTGRES (scripts/test starts one with
// scripts/postgres_cluster.sh).

#include "api/keys.h"
#include "api/service.h"
#include "store/admin_store.h"
#include "store/migrations.h"
#include "store/postgres/postgres_store.h"
#include "store/sqlite/change_hint.h"
#include "store/sqlite/sqlite_store.h"

#include "loopback_sockets.h"
#include "postgres_database.h"
#include "process.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace vessaro::server {
namespace {

using test::postgresCluster;
using test::postgresConninfo;
using test::postgresExec;

// Hands out the codes of a script, then numbered ones; several threads may share it.
class ScriptedCodes : public CodeSource
{
public:
    // Two sources with the same prefix would hand out the same numbered codes, so code that uses
    // several sources on one database gives each a prefix of its own, as the concurrent test does
    // with t0 to t3.
    explicit ScriptedCodes(std::vector<std::string> script = {}, std::string prefix = "c")
        : m_script(std::move(script))
        , m_prefix(std::move(prefix))
    {
    }
    // A scripted draw and a numbered one share the same counter, so the numbers go on from the
    // script's length: after a script of five codes the next is c000005, and without a script draw
    // 12 gives c000012.
    std::string next() override
    {
        // The atomic increment gives each caller its own index, which is enough for sharing
        // between threads because the script and the prefix never change after construction.
        const std::size_t n = m_next++;
        if (n < m_script.size())
            return m_script[n];
        // The zeros fill the code up to seven characters. The subtraction is unsigned, so prefix
        // and number together must not exceed seven: with prefix m18 the number can have four
        // digits, and 1999 just fits with no zero between them.
        std::string number = std::to_string(n);
        return m_prefix + std::string(7 - m_prefix.size() - number.size(), '0') + number;
    }
    // Counts every draw, also of codes that collided and were thrown away. That lets a test tell
    // how many attempts an engine needed, and whether it drew a code for a link that already
    // existed.
    std::size_t drawn() const { return m_next; }

private:
    std::vector<std::string> m_script;
    std::string m_prefix;
    std::atomic<std::size_t> m_next { 0 };
};

// A stand-in for SHA-256: 32 bytes that differ per URL and contain a zero byte,
// so that a hash handled as a C string would be cut short.
std::string hashOf(const std::string &url)
{
    // Byte 0 stays zero, so reading this as a C string would give an empty one for each URL and
    // make all of them equal. The bytes that tell URLs apart are the last eight, where the hash
    // value is written lowest byte first.
    std::string hash(32, '\0');
    std::size_t h = std::hash<std::string> {}(url);
    for (std::size_t i = 0; i < 8; ++i)
        hash[24 + i] = static_cast<char>((h >> (8 * i)) & 0xff);
    hash[1] = 'h';
    return hash;
}

// The hash comes from the URL alone, so two items with one URL carry equal hashes within a run,
// which is what lets a store find a repeat. std::hash need not give the same value in another
// process, so these hashes are only good for databases made and dropped by the same run.
ShortenItem item(std::int64_t key, const std::string &url)
{
    return { key, url, hashOf(url) };
}

enum class Engine { Sqlite, Postgres };

// Names the engine in test listings instead of its bytes.
void PrintTo(Engine engine, std::ostream *out)
{
    *out << (engine == Engine::Sqlite ? "SQLite" : "PostgreSQL");
}

// gtest makes a new fixture object for each test and engine, so no rows carry over between cases.
// A test body starts with a migrated store and two keys, and can open further instances on the
// same database or on an empty second one. Changes made behind the store's back go through
// rawExec().
class StoreTest : public ::testing::TestWithParam<Engine>
{
protected:
    void SetUp() override
    {
        if (GetParam() == Engine::Postgres) {
            // GTEST_SKIP returns from SetUp() and the test body is not run, but TearDown() still
            // is. It then finds no store, no database and no folder, and has to cope with all
            // three being empty.
            if (!postgresCluster())
                GTEST_SKIP() << test::noPostgresCluster("the PostgreSQL rows");
            m_postgres.emplace("store_test");
        } else {
            // The process id keeps test processes that run side by side apart, and the counter
            // does the same for the tests within one process.
            m_folder = std::filesystem::temp_directory_path()
                / ("vessaro-store-test-" + std::to_string(getpid()) + "-" + std::to_string(++s_folders));
            std::filesystem::create_directories(m_folder);
        }
        // The tables exist only after migrate(), so the keys are added last. Their digests are
        // plain words: the store compares them as text, and only tests that go through the service
        // need digests made by keyDigest().
        m_store = open();
        m_store->migrate();
        m_key = m_store->addKey("digest-one", "01", "first").id;
        m_otherKey = m_store->addKey("digest-two", "02", "second").id;
    }

    void TearDown() override
    {
        // The store lets go of its connections before its database or folder is removed. Instances
        // that a test opened itself are locals of the test body and are already gone by now.
        m_store.reset();
        m_second.reset();
        m_postgres.reset();
        // The folder is set for SQLite only; an empty path means there is nothing to remove.
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder);
    }

    // Another instance on the test's database, or on a second, empty one.
    std::unique_ptr<Store> open(bool second = false)
    {
        // Opening does not migrate. With second set, PostgreSQL needs createSecond() to have run
        // before, because conninfo() reads the optional that it fills; SQLite simply gets another
        // file name in the same folder.
        if (GetParam() == Engine::Postgres)
            return openPostgresStore(conninfo(second));
        return openSqliteStore((m_folder / (second ? "second.db" : "links.db")).string());
    }
    void createSecond()
    {
        // Nothing to do for SQLite, where the second database is just a file that comes into being
        // when it is opened.
        if (GetParam() == Engine::Postgres)
            m_second.emplace("store_test_b");
    }

    // The --database setting of an operator's command for the test's database.
    std::string commandDatabase() const
    {
        // The command line takes the engine as a prefix of the setting, unlike openSqliteStore(),
        // which gets the bare path.
        return m_postgres ? m_postgres->url() : "sqlite:" + (m_folder / "links.db").string();
    }

    // The PostgreSQL settings of the test's database, or of the second one.
    std::string conninfo(bool second = false) const { return (second ? m_second : m_postgres)->conninfo(); }

    // Runs fixed SQL on the test's database (or the second one) behind the store's back.
    void rawExec(const std::string &sqlite, const std::string &postgres, bool second = false)
    {
        // The statement runs on a connection of its own that is closed again afterwards, so to the
        // store under test it is a change by somebody else. Both texts are always passed and one
        // is ignored, so a test for a single engine can leave the other empty.
        if (GetParam() == Engine::Postgres) {
            postgresExec(postgres, conninfo(second));
            return;
        }
        sqlite3 *db = nullptr;
        const auto path = m_folder / (second ? "second.db" : "links.db");
        // A failed ASSERT returns from this helper only, not from the test that called it; the
        // test goes on with the failure recorded.
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        char *error = nullptr;
        // The error text is set on failure only and is streamed only then, so the null pointer of
        // a successful run is never printed. Freeing a null pointer with sqlite3_free() does
        // nothing.
        EXPECT_EQ(sqlite3_exec(db, sqlite.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // Members are destroyed in reverse order, which would drop the databases declared below before
    // this store. TearDown() therefore resets the store explicitly first.
    std::unique_ptr<Store> m_store;
    std::int64_t m_key = 0;
    std::int64_t m_otherKey = 0;
    // Holds a value in the PostgreSQL rows only, and commandDatabase() uses that to tell the
    // engines apart.
    std::optional<test::PostgresDatabase> m_postgres;
    std::optional<test::PostgresDatabase> m_second;
    std::filesystem::path m_folder;
    // Static because a fixture object lives for one test only; a plain member would start at zero
    // each time and give all tests of a process the same folder.
    static inline int s_folders = 0;
};

// Becomes the last part of the test's name, as in Engines/StoreTest.HealthyAndUnknownCodes/SQLite.
// gtest accepts only letters, digits and underscores here.
std::string engineName(const ::testing::TestParamInfo<Engine> &info)
{
    return info.param == Engine::Sqlite ? "SQLite" : "PostgreSQL";
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

TEST_P(StoreTest, MigrationsAreIdempotentAndSafeFromTwoInstancesAtOnce)
{
    // The last entry is taken as the newest version, so the list of migrations has to stay in
    // ascending order.
    const int newest = migrations().back().version;
    EXPECT_EQ(m_store->schemaVersion(), newest);
    m_store->migrate();
    EXPECT_EQ(m_store->schemaVersion(), newest);

    EXPECT_EQ(m_store->listKeys().size(), 2u) << "a second migration must not touch the data";

    // Two instances starting at once on an empty database.
    createSecond();
    // Both instances are opened before either migrates, so both begin at version 0 and really
    // compete for the same steps.
    auto a = open(true);
    auto b = open(true);
    EXPECT_EQ(a->schemaVersion(), 0);
    std::string failure;
    // An exception that leaves a thread function ends the whole process, so it is turned into text
    // here. The text is read only after join(), which makes the unlocked string safe to share.
    std::thread first([&] {
        try {
            a->migrate();
        } catch (const std::exception &error) {
            failure = error.what();
        }
    });
    b->migrate();
    first.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(a->schemaVersion(), newest);
    EXPECT_EQ(b->schemaVersion(), newest);
    EXPECT_TRUE(b->listKeys().empty());
}

TEST_P(StoreTest, SameKeyAndUrlGiveTheSameCodeEveryTime)
{
    ScriptedCodes codes;
    // The first and third items are the same URL within one call, so the store has to match them
    // with each other and not only with rows already in the table.
    auto first = m_store->shortenBatch({ item(m_key, "http://a.example/1"), item(m_key, "http://a.example/2"),
                                           item(m_key, "http://a.example/1") },
        codes);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], first[2]) << "a URL twice in one batch";
    EXPECT_NE(first[0], first[1]);

    // Asked in the opposite order: the codes must come back in the order of the request, not in
    // that of the rows or of their creation.
    auto again = m_store->shortenBatch(
        { item(m_key, "http://a.example/2"), item(m_key, "http://a.example/1") }, codes);
    EXPECT_EQ(again, (std::vector<std::string> { first[1], first[0] }));
    // Only the two new links drew codes that were kept; the repeats added no row.
    EXPECT_EQ(m_store->resolve(first[0]), "http://a.example/1");
    EXPECT_EQ(m_store->resolve(first[1]), "http://a.example/2");
}

TEST_P(StoreTest, ALargeBatchWithRepeatsGetsOneCodePerUrl)
{
    // More rows than an engine may send at once, each URL twice, far apart.
    std::vector<ShortenItem> batch;
    // Item 200 repeats item 50, and so on for the whole second half. A store that splits the batch
    // into several statements therefore has to recognise repeats across those pieces.
    for (int i = 0; i < 300; ++i)
        batch.push_back(item(m_key, "http://large.example/" + std::to_string(i % 150)));
    ScriptedCodes codes;
    auto result = m_store->shortenBatch(batch, codes);
    ASSERT_EQ(result.size(), batch.size());
    std::set<std::string> distinct(result.begin(), result.end());
    EXPECT_EQ(distinct.size(), 150u);
    // Checks the position as well as the count: result 200 must equal result 50, and must lead to
    // the URL that was asked for at place 200.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(result[i], result[i % 150]);
        EXPECT_EQ(m_store->resolve(result[i]), batch[i].long_url);
    }
}

TEST_P(StoreTest, DifferentKeysGetDifferentCodesForOneUrl)
{
    ScriptedCodes codes;
    // Uniqueness is per key and URL together, so the second item is no repeat of the first
    // although both carry the same hash.
    auto codesOfBoth = m_store->shortenBatch(
        { item(m_key, "http://b.example/"), item(m_otherKey, "http://b.example/") }, codes);
    EXPECT_NE(codesOfBoth[0], codesOfBoth[1]);
    EXPECT_TRUE(m_store->link(m_key, codesOfBoth[0]));
    EXPECT_FALSE(m_store->link(m_key, codesOfBoth[1])) << "a link belongs to its own key only";
    EXPECT_TRUE(m_store->link(m_otherKey, codesOfBoth[1]));
}

TEST_P(StoreTest, CodeCollisionsAreRetriedWithANewCode)
{
    // Puts AAAAAAA into the table as a committed link, so that the second source can collide with
    // it.
    ScriptedCodes firstCodes({ "AAAAAAA" });
    ASSERT_EQ(m_store->shortenBatch({ item(m_key, "http://c.example/1") }, firstCodes)[0], "AAAAAAA");

    // Against a committed link, and against one made earlier in the same batch.
    ScriptedCodes repeating({ "AAAAAAA", "BBBBBBB", "BBBBBBB", "AAAAAAA", "CCCCCCC" });
    // One way through the script: the first link draws AAAAAAA, which is taken, then gets BBBBBBB;
    // the second draws BBBBBBB and AAAAAAA, both taken, then gets CCCCCCC. An engine that draws
    // for both links at once before it retries also ends with these two codes after five draws.
    auto codes = m_store->shortenBatch(
        { item(m_key, "http://c.example/2"), item(m_key, "http://c.example/3") }, repeating);
    // An engine may insert a batch's rows in its own order.
    EXPECT_EQ(
        std::set<std::string>(codes.begin(), codes.end()), (std::set<std::string> { "BBBBBBB", "CCCCCCC" }));
    // Fewer draws would mean that a collision went unnoticed, more that codes were drawn without
    // need.
    EXPECT_EQ(repeating.drawn(), 5u);
    EXPECT_EQ(m_store->resolve("AAAAAAA"), "http://c.example/1");
    EXPECT_EQ(m_store->resolve(codes[0]), "http://c.example/2");
    EXPECT_EQ(m_store->resolve(codes[1]), "http://c.example/3");
}

TEST_P(StoreTest, ConcurrentInstancesGiveExactlyOneCodePerKeyAndUrl)
{
    // Four threads on two instances shorten overlapping lists in batches, in
    // different orders: every URL must come back with one code, whoever made it.
    auto second = open();
    constexpr int kThreads = 4;
    constexpr int kUrls = 60;
    // Each thread writes only to the element with its own number, and the vectors are not resized
    // while the threads run, so no lock is needed.
    std::vector<std::map<std::string, std::string>> seen(kThreads);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Even threads use the fixture's store and odd ones the second instance, so the race
            // runs both between threads of one instance and between instances.
            Store &store = t % 2 ? *second : *m_store;
            // Separate prefixes keep the threads from drawing equal codes, so what they compete
            // for is the pair of key and URL and not the code.
            ScriptedCodes codes({}, "t" + std::to_string(t));
            try {
                for (int start = 0; start < kUrls; start += 10) {
                    std::vector<ShortenItem> batch;
                    for (int i = 0; i < 10; ++i) {
                        // Even threads count up and odd ones down: in its first batch thread 0
                        // asks for 0 to 9 and thread 1 for 59 down to 50. Rows locked in opposite
                        // orders are what would show a deadlock between batches.
                        int n = (t % 2 ? kUrls - 1 - (start + i) : start + i);
                        // The key depends on the URL's number alone, never on the thread, so all
                        // threads ask for the same 60 pairs. Numbers divisible by three, 20 of
                        // them, go to the other key.
                        std::int64_t key = n % 3 == 0 ? m_otherKey : m_key;
                        batch.push_back(item(key, "http://d.example/" + std::to_string(n)));
                    }
                    auto result = store.shortenBatch(batch, codes);
                    // The map's key is the key id, a space and the URL, so a pair is compared
                    // across threads as a whole. The check below cuts everything up to the first
                    // space to get the URL back.
                    for (std::size_t i = 0; i < batch.size(); ++i)
                        seen[t][std::to_string(batch[i].key_id) + " " + batch[i].long_url] = result[i];
                }
            } catch (const std::exception &error) {
                failures[t] = error.what();
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    // Stops the test here because a thread that failed has left gaps in its map, and looking up a
    // missing pair below would throw.
    for (int t = 0; t < kThreads; ++t)
        ASSERT_EQ(failures[t], "") << "thread " << t;

    std::set<std::string> distinct;
    for (const auto &[url, code] : seen[0]) {
        for (int t = 1; t < kThreads; ++t)
            EXPECT_EQ(seen[t].at(url), code) << url << " got two codes";
        distinct.insert(code);
        EXPECT_EQ(m_store->resolve(code), url.substr(url.find(' ') + 1));
    }
    EXPECT_EQ(seen[0].size(), std::size_t(kUrls));
    EXPECT_EQ(distinct.size(), std::size_t(kUrls));
}

TEST_P(StoreTest, VisitsAreAddedUpAndUnknownCodesPassedOver)
{
    ScriptedCodes codes;
    const std::string code = m_store->shortenBatch({ item(m_key, "http://e.example/") }, codes)[0];
    auto fresh = m_store->link(m_key, code);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->visits, 0);
    EXPECT_FALSE(fresh->last_visit);
    EXPECT_EQ(fresh->long_url, "http://e.example/");
    EXPECT_EQ(fresh->key_id, m_key);
    EXPECT_GT(fresh->created, 0);

    // The unknown code sits in the same flush as a real one: it must neither fail the call nor
    // keep the real visits from being written. The visits are sums, 3 + 2 = 5, while the time is
    // the latest seen.
    m_store->addVisits({ { code, 3, 1'700'000'100 }, { "zzzzzzz", 4, 1'700'000'100 } });
    m_store->addVisits({ { code, 2, 1'700'000'050 } }); // a late flush must not move the time back
    // An empty flush is allowed and changes nothing.
    m_store->addVisits({});
    auto visited = m_store->link(m_key, code);
    EXPECT_EQ(visited->visits, 5);
    EXPECT_EQ(visited->last_visit, 1'700'000'100);
}

TEST_P(StoreTest, OneFlushWritesTheVisitsOfManyCodes)
{
    constexpr int kLinks = 600;
    std::vector<ShortenItem> items;
    for (int i = 0; i < kLinks; ++i)
        items.push_back(item(m_key, "http://many.example/" + std::to_string(i)));
    ScriptedCodes scripted;
    const std::vector<std::string> codes = m_store->shortenBatch(items, scripted);
    // Gives link 0 visits from before, later than any time in the big flush. Its row must end with
    // 1 + 9 = 10 visits and keep the later time, while the other links start from nothing.
    m_store->addVisits({ { codes[0], 9, 1'700'000'900 } });

    // Out of code order, with codes that do not exist among them.
    std::vector<VisitDelta> batch;
    // Link i gets i + 1 visits at its own second, so a count or time written to the wrong row
    // shows. At 500, 400 and so on down to 0 a code that does not exist is put in between, which
    // makes six of them.
    for (int i = kLinks - 1; i >= 0; --i) {
        batch.push_back({ codes[std::size_t(i)], i + 1, 1'700'000'000 + i });
        if (i % 100 == 0)
            batch.push_back({ "missing" + std::to_string(i / 100), 5, 1'700'000'000 });
    }
    m_store->addVisits(batch);
    for (int i = 0; i < kLinks; ++i) {
        const auto link = m_store->link(m_key, codes[std::size_t(i)]);
        ASSERT_TRUE(link) << i;
        EXPECT_EQ(link->visits, i + 1 + (i == 0 ? 9 : 0)) << i;
        EXPECT_EQ(link->last_visit, i == 0 ? 1'700'000'900 : 1'700'000'000 + i) << i;
    }
}

// A reader reads through a memory map of the file while other connections
// write; it must see every change: links added after it mapped (past the end
// of its map), links gone, and a file that shrank under it.
TEST(SqliteReader, SeesEveryWriteOfAnotherConnectionThroughItsMap)
{
    // Outside the fixture because the test is about SQLite's file alone, so it makes and removes
    // its own folder. The inner block closes both stores before the folder goes.
    const auto folder
        = std::filesystem::temp_directory_path() / ("vessaro-store-map-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "links.db").string();
    {
        auto reader = openSqliteStore(path);
        reader->migrate();
        auto writer = openSqliteStore(path);
        const auto key = writer->addKey("digest", "00", "").id;
        // The 200 extra characters make the file large with few rows: 20000 links carry more than
        // four megabytes of URLs, far beyond what the reader saw at its first read.
        const auto urlOf
            = [](int i) { return "http://map.example/" + std::to_string(i) + std::string(200, 'p'); };
        const auto shorten = [&](int from, int to) {
            std::vector<ShortenItem> items;
            for (int i = from; i < to; ++i)
                items.push_back(item(key, urlOf(i)));
            // Each call starts a new source at number zero, so the prefix has to differ per call:
            // m0, m2 and so on up to m18. Calls must begin at different thousands and may draw at
            // most 10000 codes once the prefix has three characters.
            ScriptedCodes codes({}, "m" + std::to_string(from / 1000));
            return writer->shortenBatch(items, codes);
        };
        auto codes = shorten(0, 2000);
        // These reads come before the file grows, so the reader already works from an early state
        // of it when the writer goes on.
        for (int i = 0; i < 2000; i += 7)
            ASSERT_EQ(reader->resolve(codes[std::size_t(i)]), urlOf(i)) << i;

        // The file grows to several times its size, visits are written
        // between the reads, and every link is read back. A plain connection
        // sees every commit as soon as it is made.
        sqlite3 *plain = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &plain), SQLITE_OK);
        const auto plainCount = [&] {
            sqlite3_stmt *stmt = nullptr;
            // Adding up the lengths makes the statement look at the URLs themselves and not merely
            // count entries. Finalizing it ends the read, so the next call sees the newest commit
            // and not an old snapshot.
            sqlite3_prepare_v2(
                plain, "SELECT count(*), sum(length(long_url)) FROM links", -1, &stmt, nullptr);
            EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW) << sqlite3_errmsg(plain);
            const auto count = sqlite3_column_int64(stmt, 0);
            sqlite3_finalize(stmt);
            return count;
        };
        // Nine rounds of 2000 links bring the total to 20000. Each round reads back the last link
        // it added, the one most likely to lie in newly added pages.
        for (int from = 2000; from < 20000; from += 2000) {
            auto more = shorten(from, from + 2000);
            codes.insert(codes.end(), more.begin(), more.end());
            EXPECT_EQ(plainCount(), from + 2000);
            writer->addVisits({ { codes[std::size_t(from)], 1, 1'700'000'000 } });
            ASSERT_EQ(reader->resolve(codes[std::size_t(from) + 1999]), urlOf(from + 1999)) << from;
        }
        sqlite3_close(plain);
        for (int i = 0; i < 20000; ++i)
            ASSERT_EQ(reader->resolve(codes[std::size_t(i)]), urlOf(i)) << i;

        // Most links go and the file shrinks to a fraction of what the reader mapped.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // Without an ORDER BY it is left open which 1000 links survive. The loop below therefore
        // asks for all 20000 and counts the answers instead of expecting certain codes.
        ASSERT_EQ(sqlite3_exec(db, "DELETE FROM links WHERE code IN (SELECT code FROM links LIMIT 19000)",
                      nullptr, nullptr, nullptr),
            SQLITE_OK)
            << sqlite3_errmsg(db);
        // Deleting rows leaves free pages in the file; VACUUM rewrites it without them. The
        // checkpoint then moves the result from the write-ahead log into the main file, and only
        // that makes the file itself shorter, as the size check expects.
        ASSERT_EQ(
            sqlite3_exec(db, "VACUUM; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
        EXPECT_LT(std::filesystem::file_size(path), std::uintmax_t(2) << 20);
        int left = 0;
        for (int i = 0; i < 20000; ++i) {
            const auto url = reader->resolve(codes[std::size_t(i)]);
            // A missing link is fine here, a wrong URL is not: bytes read from a stale part of the
            // map would show up as a different text.
            if (url) {
                ASSERT_EQ(*url, urlOf(i)) << i;
                ++left;
            }
        }
        EXPECT_EQ(left, 1000);
    }
    std::filesystem::remove_all(folder);
}

TEST_P(StoreTest, KeysAreAddedFoundListedRevokedAndRated)
{
    auto third = m_store->addKey("digest-three", "03", "third key");
    EXPECT_GT(third.id, m_otherKey);
    EXPECT_EQ(third.label, "third key");
    EXPECT_EQ(third.last_two, "03");
    EXPECT_FALSE(third.revoked);
    EXPECT_FALSE(third.rate_per_second);

    auto found = m_store->findKey("digest-three");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, third.id);
    EXPECT_FALSE(m_store->findKey("digest-none"));

    auto keys = m_store->listKeys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].label, "first");
    EXPECT_EQ(keys[2].last_two, "03");

    // Setting a rate and clearing it go through the same call: two empty values take the key's own
    // limits away again. An id that no key has gives false instead of an error.
    EXPECT_TRUE(m_store->setKeyRate(third.id, 2.5, 10.0));
    EXPECT_EQ(m_store->findKey("digest-three")->rate_per_second, 2.5);
    EXPECT_EQ(m_store->findKey("digest-three")->burst, 10.0);
    EXPECT_TRUE(m_store->setKeyRate(third.id, std::nullopt, std::nullopt));
    EXPECT_FALSE(m_store->findKey("digest-three")->rate_per_second);
    EXPECT_FALSE(m_store->setKeyRate(9999, 1.0, 1.0));

    EXPECT_TRUE(m_store->revokeKey(third.id));
    // The first revocation's value is kept and compared after the second one, which must succeed
    // without moving it.
    auto revoked = m_store->findKey("digest-three");
    ASSERT_TRUE(revoked->revoked);
    EXPECT_TRUE(m_store->revokeKey(third.id)) << "revoking twice still names a key";
    EXPECT_EQ(m_store->findKey("digest-three")->revoked, revoked->revoked);
    EXPECT_FALSE(m_store->revokeKey(9999));
    EXPECT_FALSE(m_store->findKey("digest-one")->revoked);
}

TEST_P(StoreTest, HealthyAndUnknownCodes)
{
    EXPECT_TRUE(m_store->healthy());
    EXPECT_FALSE(m_store->resolve("nothere"));
    EXPECT_FALSE(m_store->resolve(""));
    EXPECT_FALSE(m_store->link(m_key, "nothere"));
}

TEST_P(StoreTest, TextIsStoredAsGivenNeverRunAsSql)
{
    ScriptedCodes codes;
    // The quote, the statement and the comment sign would end the string if the text were pasted
    // into SQL. The %27 must come back as it stands, which shows that the store does not decode
    // URLs.
    const std::string url = "http://f.example/?q='); DROP TABLE links; --&x=%27";
    const std::string code = m_store->shortenBatch({ item(m_key, url) }, codes)[0];
    EXPECT_EQ(m_store->resolve(code), url);
    EXPECT_FALSE(m_store->resolve("' OR '1'='1"));
    auto key = m_store->addKey("digest' --", "04", "label'); DELETE FROM api_keys; --");
    EXPECT_EQ(m_store->findKey("digest' --")->label, "label'); DELETE FROM api_keys; --");
    EXPECT_EQ(m_store->listKeys().size(), 3u);

    // Hashes differing only after a zero byte are different URLs.
    ShortenItem a { m_key, "http://g.example/a", std::string(31, '\0') + "a" };
    ShortenItem b { m_key, "http://g.example/b", std::string(31, '\0') + "b" };
    auto both = m_store->shortenBatch({ a, b }, codes);
    EXPECT_NE(both[0], both[1]);
}

TEST_P(StoreTest, ADatabaseOfANewerSchemaIsRefusedInTheSameWords)
{
    // One above the newest known version, so the test stays right when a migration is added.
    const int newer = migrations().back().version + 1;
    rawExec("INSERT INTO schema_version (version) VALUES (" + std::to_string(newer) + ")",
        "INSERT INTO schema_version (version) VALUES (" + std::to_string(newer) + ")");
    try {
        // Uses a new instance, as a program started later would be. FAIL() returns from the test
        // rather than throwing, so the handler below sees only what migrate() threw.
        open()->migrate();
        FAIL() << "a newer schema was migrated";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()),
            "the database's schema version " + std::to_string(newer) + " is newer than this program's "
                + std::to_string(newer - 1) + "; use a newer vessaro-server");
    }
}

TEST_P(StoreTest, CodesAreDrawnForNewLinksOnly)
{
    ScriptedCodes codes;
    const auto once = m_store->shortenBatch({ item(m_key, "http://i.example/") }, codes);
    EXPECT_EQ(m_store->shortenBatch({ item(m_key, "http://i.example/") }, codes), once);
    EXPECT_EQ(
        m_store->shortenBatch({ item(m_key, "http://i.example/"), item(m_key, "http://i.example/") }, codes),
        (std::vector<std::string> { once[0], once[0] }));
    // The one draw belongs to the first call. The second and third find the link already there,
    // also when it is asked for twice in one batch.
    EXPECT_EQ(codes.drawn(), 1u);
}

TEST_P(StoreTest, HealthFailsFromAFailedCommitUntilOneSucceeds)
{
    ScriptedCodes codes;
    ASSERT_TRUE(m_store->healthy());
    // Stands for a full disk: every insert fails, reads still work.
    rawExec("CREATE TRIGGER refuse BEFORE INSERT ON links BEGIN SELECT RAISE(ABORT, 'disk full'); END",
        "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'disk full'; END $$ LANGUAGE "
        "plpgsql; CREATE TRIGGER refuse BEFORE INSERT ON links FOR EACH ROW EXECUTE FUNCTION refuse()");
    // The insert fails inside the store's write, so the failure must both reach the caller and be
    // remembered for healthy().
    EXPECT_ANY_THROW(m_store->shortenBatch({ item(m_key, "http://j.example/1") }, codes));
    EXPECT_FALSE(m_store->healthy());
    EXPECT_FALSE(m_store->resolve("nothere"));
    EXPECT_FALSE(m_store->healthy()) << "a read is no commit";

    // The two engines differ in syntax: PostgreSQL names the table that a trigger belongs to,
    // SQLite does not.
    rawExec("DROP TRIGGER refuse", "DROP TRIGGER refuse ON links");
    // Health turns good again through this successful write, not through the trigger's removal
    // alone, so the shorten has to come before the check.
    EXPECT_EQ(m_store->shortenBatch({ item(m_key, "http://j.example/2") }, codes).size(), 1u);
    EXPECT_TRUE(m_store->healthy());
}

TEST_P(StoreTest, TheFirstSchemasKeysAndVisitsAreCarriedForward)
{
    // The database as the first schema's program wrote it: hex SHA-256 of the
    // key, visits kept in the links' rows.
    createSecond();
    const std::string oldDigest = "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882";
    const bool postgres = GetParam() == Engine::Postgres;
    // Takes the real text of the first migration and marks the database as version 1 by hand, so
    // that migrate() starts with the second step. The links name key 1, the id that the first row
    // of the fresh table gets.
    std::string firstSchema(postgres ? migrations()[0].postgres : migrations()[0].sqlite);
    firstSchema
        += "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (1);"
           "INSERT INTO api_keys (digest, last_two, label, created) VALUES ('"
        + oldDigest + "', '89', 'old', 1700000000);"
        + "INSERT INTO links (code, key_id, url_hash, long_url, created, visits, last_visit) VALUES "
          "('oldVis1', 1, "
        + (postgres ? "'\\x01'" : "X'01'")
        + ", 'http://old.example/1', 1700000000, 7, 1700000500), "
          "('oldNo02', 1, "
        + (postgres ? "'\\x02'" : "X'02'") + ", 'http://old.example/2', 1700000000, 0, NULL);";
    rawExec(firstSchema, firstSchema, true);

    auto refused = open(true);
    // Without the function the old digests cannot be converted, so the migration has to stop. The
    // version must still be 1 afterwards, so that a later run with the secret can start from the
    // same state.
    EXPECT_THROW(refused->migrate(), std::runtime_error) << "old digests without the secret";
    EXPECT_EQ(refused->schemaVersion(), 1);

    const std::string secret(32, 'x');
    auto store = open(true);
    // The stored digest is all that is left of a key, so the new digest is computed from it and
    // the secret. The result must equal keyDigest() of the key itself, or the holders of old keys
    // would be locked out; the lookup below checks just that.
    store->migrate([&](std::string_view digest) { return rewrappedDigest(secret, digest); });
    const auto key = store->findKey(keyDigest(secret, "0123456789"));
    ASSERT_TRUE(key) << "the old key works on";
    EXPECT_EQ(key->label, "old");
    EXPECT_FALSE(store->findKey(oldDigest)) << "the unkeyed digest is gone from the database";

    const auto visited = store->link(key->id, "oldVis1");
    ASSERT_TRUE(visited);
    EXPECT_EQ(visited->visits, 7);
    EXPECT_EQ(visited->last_visit, 1700000500);
    const auto unvisited = store->link(key->id, "oldNo02");
    ASSERT_TRUE(unvisited);
    EXPECT_EQ(unvisited->visits, 0);
    EXPECT_FALSE(unvisited->last_visit);
    // New visits are added to those taken over from the old row: 7 + 2 = 9.
    store->addVisits({ { "oldVis1", 2, 1700000600 } });
    EXPECT_EQ(store->link(key->id, "oldVis1")->visits, 9);
    // Links made before chosen names and ends are plain ones: a plain shorten
    // of their URL finds them, they never end, and a link of its own for the
    // same URL stands beside them.
    const std::string oldHash("\x01", 1);
    EXPECT_EQ(store->resolve("oldVis1"), "http://old.example/1");
    EXPECT_FALSE(store->endingLink("oldVis1"));
    ScriptedCodes codes;
    // The same key and the same one-byte hash as in the old row, so the old code comes back and no
    // new link is made.
    EXPECT_EQ(store->shortenBatch({ ShortenItem { key->id, "http://old.example/1", oldHash } }, codes).at(0),
        "oldVis1");
    // Asks for the name old-one and a limit of 5 visits. The pair of key and URL already has a
    // plain link, which must not get in the way of this one.
    const OwnLinkResult own = store->addOwnLink(
        OwnLinkItem { key->id, "http://old.example/1", oldHash, "old-one", std::nullopt, 5 }, codes);
    EXPECT_EQ(own.outcome, OwnLinkOutcome::Made);
    ASSERT_TRUE(store->endingLink("old-one"));
    EXPECT_EQ(store->endingLink("old-one")->max_visits, 5);
    EXPECT_FALSE(store->resolve("old-one")) << "a link with an end is not redirected from memory";
}

// The service over each engine, asked without a socket.
struct Answer
{
    // Stays 0 when no reply came in time, which no real reply has, so a caller's check of the
    // status fails as well.
    int status = 0;
    std::string body;
    int error = 0; // the error number of an error reply
};

Answer ask(Service &service, const std::string &target)
{
    // The reply may be given on another thread, hence the promise. It is held by a shared pointer
    // because the callback can still be alive after this function has given up waiting.
    auto done = std::make_shared<std::promise<Response>>();
    auto reply = done->get_future();
    Request request { http::verb::get, target, 11 };
    request.set(http::field::host, "127.0.0.1");
    // No connection thread here: posted work runs at once.
    service.handle(std::move(request), "127.0.0.1",
        Reply([done](Response res) { done->set_value(std::move(res)); },
            [](std::function<void()> work) { work(); }));
    // Bounds the wait, so a request that is never answered fails one test instead of hanging the
    // whole run.
    if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << target << " got no reply";
        return {};
    }
    const Response res = reply.get();
    Answer answer { int(res.result_int()), res.body(), 0 };
    // Only JSON errors carry a number, as error.code in the body; for other error pages the field
    // stays 0. A JSON error without that field makes at() throw, which fails the test.
    if (answer.status >= 400 && res[http::field::content_type].starts_with("application/json"))
        answer.error = int(boost::json::parse(answer.body).at("error").at("code").as_int64());
    return answer;
}

ServiceConfig serviceConfig(std::FILE *error_log = nullptr)
{
    ServiceConfig config;
    config.access_log = nullptr;
    config.error_log = error_log;
    // A fixed secret lets a test add a key straight to the store with keyDigest() and then use it
    // in requests to the service.
    config.key_secret = std::string(32, 'q');
    config.cache_entries = 0; // every redirect asks the store
    return config;
}

std::string shortenTarget(const std::string &key, const std::string &url)
{
    // The URL goes in without escaping, so callers must not pass one with an ampersand or other
    // characters that mean something in a query.
    return "/short_url/shorten.json?source=" + key + "&url_long=" + url;
}

TEST_P(StoreTest, LinksCreatedCountsOneForOneUrlShortenedThreeTimes)
{
    ServiceConfig config = serviceConfig();
    const std::string key = "1234567890";
    m_store->addKey(keyDigest(config.key_secret, key), "90", "metrics");
    Service service(*m_store, config);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ask(service, shortenTarget(key, "http://k.example/")).status, 200);
    const std::string metrics = service.metricsText();
    // The line breaks on both sides make the match exact: a count of 10 would not pass for 1, nor
    // would a longer metric name that ends the same way.
    EXPECT_NE(metrics.find("\nvessaro_links_created_total 1\n"), std::string::npos) << metrics;
}

TEST_P(StoreTest, ARenamedColumnIsA500ForThatRequestAndTheServiceGoesOn)
{
    std::FILE *errors = std::tmpfile();
    ServiceConfig config = serviceConfig(errors);
    const std::string key = "2345678901";
    m_store->addKey(keyDigest(config.key_secret, key), "01", "renamed");
    Service service(*m_store, config);
    const Answer made = ask(service, shortenTarget(key, "http://l.example/made"));
    ASSERT_EQ(made.status, 200);
    const std::string shortUrl(boost::json::parse(made.body).at("url_short").as_string());
    // Codes have seven characters, so the end of the short URL is the code, whatever host stands
    // before it.
    const std::string code = shortUrl.substr(shortUrl.size() - 7);

    // Breaks the statements that use this column while the connection itself stays good, so the
    // failure is one of the query and not of reaching the database.
    rawExec(
        "ALTER TABLE links RENAME COLUMN long_url TO url", "ALTER TABLE links RENAME COLUMN long_url TO url");
    const std::string secretUrl = "http://l.example/never-logged";
    // One write and two reads, each on its own route: shorten, redirect and the link's details.
    // Each must get its own 500, which also shows that one failure does not spoil the next
    // request.
    for (const std::string &target :
        { shortenTarget(key, secretUrl), "/" + code, "/api/links/" + code + "?source=" + key }) {
        const Answer failed = ask(service, target);
        EXPECT_EQ(failed.status, 500) << target << ": " << failed.body;
        EXPECT_EQ(failed.error, 62) << target;
    }
    EXPECT_EQ(ask(service, "/healthz").status, 503) << "the last commit failed";
    EXPECT_NE(service.metricsText().find("\nvessaro_store_errors_total 4\n"), std::string::npos);

    rawExec(
        "ALTER TABLE links RENAME COLUMN url TO long_url", "ALTER TABLE links RENAME COLUMN url TO long_url");
    // The successful shorten has to come before the health check, since health follows the last
    // commit. It uses the URL that failed before, so a failed attempt must not have left anything
    // behind that blocks it.
    EXPECT_EQ(ask(service, shortenTarget(key, secretUrl)).status, 200);
    EXPECT_EQ(ask(service, "/healthz").status, 200);

    // The stream was written to so far and has to be repositioned before it can be read.
    std::rewind(errors);
    std::string log;
    for (int c = std::fgetc(errors); c != EOF; c = std::fgetc(errors))
        log.push_back(char(c));
    std::fclose(errors);
    EXPECT_NE(log.find("event=store_failed route=shorten"), std::string::npos) << log;
    EXPECT_NE(log.find("event=store_failed route=redirect"), std::string::npos) << log;
    // A failed request may be logged with its route, but neither the caller's key nor the URL may
    // appear there.
    EXPECT_EQ(log.find(key), std::string::npos) << log;
    EXPECT_EQ(log.find("never-logged"), std::string::npos) << log;
}

TEST_P(StoreTest, ARevokedKeyIsRefusedAtTheNextRequestOfEveryInstance)
{
    auto otherStore = open();
    ServiceConfig config = serviceConfig();
    // Much longer than the ten seconds the test waits, so a refusal cannot come from a cache entry
    // that simply ran out.
    config.key_cache_ttl = std::chrono::seconds(60);
    const std::string key = "3456789012";
    const KeyRecord record = m_store->addKey(keyDigest(config.key_secret, key), "12", "revoked");
    Service one(*m_store, config);
    Service other(*otherStore, config);
    // Both caches hold the key, and a shorten elsewhere keeps them warm.
    EXPECT_EQ(ask(one, shortenTarget(key, "http://m.example/1")).status, 200);
    EXPECT_EQ(ask(other, shortenTarget(key, "http://m.example/2")).status, 200);
    EXPECT_EQ(ask(other, shortenTarget(key, "http://m.example/3")).status, 200);

    // Revoked as an operator does, by the command, in a process of its own.
    const bool postgres = GetParam() == Engine::Postgres;
    const std::string database = commandDatabase();
    test::TempDir secretFolder;
    const test::ProcessResult revoked
        = test::runProcess({ VESSARO_SERVER_PATH, "keys", "revoke", std::to_string(record.id), "--database",
            database, "--key-secret-file", (secretFolder.path() / "key-secret").string() });
    ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
    // SQLite instances see the change at their next request. PostgreSQL ones
    // hear of it by NOTIFY, which arrives a moment after the command's commit
    // (normally under a millisecond; longer on a loaded machine): asked until
    // it has, within a deadline.
    int next = 4;
    // Each attempt shortens a new URL, /4, /5 and so on, so a request never repeats an earlier
    // one. For SQLite the loop does not run and the first answer counts; for PostgreSQL it ends at
    // the first answer other than 200.
    const auto askAfterRevoking = [&](Service &service) {
        Answer answer = ask(service, shortenTarget(key, "http://m.example/" + std::to_string(next++)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (postgres && answer.status == 200 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            answer = ask(service, shortenTarget(key, "http://m.example/" + std::to_string(next++)));
        }
        return answer;
    };
    const Answer refused = askAfterRevoking(other);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.error, 22);
    EXPECT_EQ(askAfterRevoking(one).error, 22);
    EXPECT_EQ(ask(other, shortenTarget(key, "http://m.example/again")).error, 22) << "and stays refused";
}

// The database records which key secret its keys are made with: a command or
// server holding another one (or none, where the default file would be made)
// is refused, naming the file, instead of making keys no instance accepts.
TEST_P(StoreTest, AKeySecretOtherThanTheDatabasesIsRefusedNamingItsFile)
{
    const std::string database = commandDatabase();
    test::TempDir files;
    // Moves the default data folder of the commands into the temporary one, so the test neither
    // finds nor makes a secret in the real folder of whoever runs it.
    const std::vector<std::string> env { "XDG_DATA_HOME=" + (files.path() / "data").string() };
    // Where the secret lies when no setting names it: beside SQLite, else in the data folder.
    const std::filesystem::path defaultSecret = GetParam() == Engine::Sqlite
        ? m_folder / "key-secret"
        : files.path() / "data" / "vessaro" / "key-secret";
    const std::string first = (files.path() / "first").string();
    const std::string other = (files.path() / "other").string();
    std::FILE *otherFile = std::fopen(other.c_str(), "wb");
    ASSERT_NE(otherFile, nullptr);
    std::fputs(std::string(32, 'o').c_str(), otherFile);
    std::fclose(otherFile);
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), VESSARO_SERVER_PATH);
        args.insert(args.end(), { "--database", database });
        // A serve that was not refused would run until this deadline.
        return test::runProcess(args, {}, env, std::chrono::seconds(30));
    };

    // The first command that uses a secret settles which one belongs to the database. The file
    // does not exist before this, so it is made here, and the later commands are measured against
    // it.
    const test::ProcessResult made = run({ "keys", "add", "--key-secret-file", first });
    ASSERT_EQ(made.exit_code, 0) << made.err;

    struct Refusal
    {
        const char *name;
        std::vector<std::string> args;
        std::string file;
    };
    // The default file does not exist, so those rows check that the refusal comes before a new
    // secret is made. Port 0 lets the system pick a free port, so the serve rows cannot fail
    // because one is in use.
    const Refusal refusals[] = {
        { "keys add, default file", { "keys", "add" }, defaultSecret.string() },
        { "keys add, other secret", { "keys", "add", "--key-secret-file", other }, other },
        { "migrate, other secret", { "migrate", "--key-secret-file", other }, other },
        { "serve, other secret",
            { "serve", "--listen", "127.0.0.1:0", "--admin-listen", "127.0.0.1:0", "--key-secret-file",
                other },
            other },
        { "serve, default file", { "serve", "--listen", "127.0.0.1:0", "--admin-listen", "127.0.0.1:0" },
            defaultSecret.string() },
    };
    for (const Refusal &refusal : refusals) {
        const test::ProcessResult r = run(refusal.args);
        // The exit code, the file's name in the error text and the empty output are checked
        // together: a key that was printed although it was refused would look usable to the
        // operator.
        EXPECT_EQ(r.exit_code, 2) << refusal.name << ": " << r.err;
        EXPECT_NE(r.err.find(refusal.file), std::string::npos) << refusal.name << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << refusal.name << ": no key printed: " << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(defaultSecret)) << "no new secret was made";

    // Commands that do not use the secret neither check nor make one.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>> {
             { "links", "list" }, { "block", "add", "x.example" }, { "keys", "list" } }) {
        const test::ProcessResult r = run(args);
        EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(defaultSecret)) << "no new secret was made";
    EXPECT_EQ(run({ "keys", "add", "--key-secret-file", first }).exit_code, 0) << "the right one still works";
    EXPECT_EQ(run({ "migrate", "--key-secret-file", first }).exit_code, 0);
}

// Asks until the answer is no longer `before`: PostgreSQL instances hear of a
// change by NOTIFY, a moment after its commit (see the revocation test above);
// SQLite ones must have it at their very next request, so they are asked once.
Answer askUntilChanged(Service &service, const std::string &target, int before, bool postgres)
{
    Answer answer = ask(service, target);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends at the first status other than the old one, which need not be the right one; the caller
    // compares it. A change from 302 to 410 normally ends the loop after a few rounds.
    while (postgres && answer.status == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answer = ask(service, target);
    }
    return answer;
}

TEST_P(StoreTest, TakeDownsReachEveryInstanceAtItsNextRequest)
{
    const bool postgres = GetParam() == Engine::Postgres;
    auto otherStore = open();
    auto oneAdmin = postgres ? openPostgresAdminStore(conninfo())
                             : openSqliteAdminStore((m_folder / "links.db").string());
    auto otherAdmin = postgres ? openPostgresAdminStore(conninfo())
                               : openSqliteAdminStore((m_folder / "links.db").string());
    ServiceConfig config = serviceConfig();
    // Turns the redirect cache on, which serviceConfig() leaves off. Without it each redirect
    // would ask the store and the test would not show that a change gets past cached links.
    config.cache_entries = 1000;
    const std::string key = "4567890123";
    m_store->addKey(keyDigest(config.key_secret, key), "23", "take-downs");
    ServiceConfig oneConfig = config;
    oneConfig.admin_store = oneAdmin.get();
    ServiceConfig otherConfig = config;
    otherConfig.admin_store = otherAdmin.get();
    Service one(*m_store, oneConfig);
    Service other(*otherStore, otherConfig);
    const Answer made = ask(one, shortenTarget(key, "http://t.example/page"));
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string shortUrl(boost::json::parse(made.body).at("url_short").as_string());
    const std::string code = shortUrl.substr(shortUrl.size() - 7);
    // Visited on both: each holds the link in its redirect cache.
    for (Service *service : { &one, &other })
        ASSERT_EQ(ask(*service, "/" + code).status, 302);

    const std::string database = commandDatabase();
    test::TempDir secretFolder;
    // Returns a function that runs the command later, when its step comes. The words are copied
    // into it because the parameter is gone by then, while the database and folder outlive all
    // steps and are held by reference.
    const auto command = [&](std::vector<std::string> words) {
        return [&, words] {
            std::vector<std::string> argv { VESSARO_SERVER_PATH };
            argv.insert(argv.end(), words.begin(), words.end());
            for (const std::string &more : { std::string("--database"), database,
                     std::string("--key-secret-file"), (secretFolder.path() / "key-secret").string() })
                argv.push_back(more);
            const test::ProcessResult done = test::runProcess(argv);
            ASSERT_EQ(done.exit_code, 0) << done.err;
        };
    };
    struct Step
    {
        const char *what;
        std::function<void()> change;
        int status; // of a redirect of the code on both instances, after the change
    };
    // The steps build on each other and cannot be reordered: each starts from the state the one
    // before left. Blocking a host disables its links for good, so after the unblocking the link
    // needs its own enable before it redirects again.
    const Step steps[] = {
        { "disabled by the command", command({ "links", "disable", code }), 410 },
        { "enabled by the command", command({ "links", "enable", code }), 302 },
        { "disabled on the other instance",
            [&] { ASSERT_TRUE(otherAdmin->setLinkState(code, LinkState::Disabled, "phishing")); }, 410 },
        { "enabled on the other instance",
            [&] { ASSERT_TRUE(otherAdmin->setLinkState(code, LinkState::Active, "")); }, 302 },
        { "its host blocked by the command", command({ "block", "add", "t.example" }), 410 },
        { "its host unblocked: the link stays disabled", command({ "block", "remove", "t.example" }), 410 },
        { "enabled by the command", command({ "links", "enable", code }), 302 },
        { "deleted by the command", command({ "links", "delete", code }), 404 },
    };
    int before = 302;
    for (const Step &step : steps) {
        step.change();
        for (Service *service : { &one, &other }) {
            // Where a step leaves the status as it was, such as the unblocking from 410 to 410,
            // nothing ends the loop early and the PostgreSQL row waits the full ten seconds per
            // instance. That also gives a late notice time to show a wrong change.
            const Answer answer = askUntilChanged(*service, "/" + code, before, postgres);
            EXPECT_EQ(answer.status, step.status)
                << step.what << " (" << (service == &one ? "one" : "other") << ")";
            // A second request would catch an instance that answered rightly once and then served
            // the old link from its cache.
            EXPECT_EQ(ask(*service, "/" + code).status, step.status) << step.what << ", asked again";
        }
        before = step.status;
    }
}

// The SQLite change check trusts an empty inotify queue (change_hint.h). A
// thread asks changesVersion() without pause, as a busy server does, so it
// takes the events of each commit's own writes while the change is not yet
// visible; after each take-down returns, its very next answer must be new.
// The inotify hint is SQLite's; PostgreSQL hears a NOTIFY.
class SqliteStoreTest : public StoreTest
{
};
INSTANTIATE_TEST_SUITE_P(Engines, SqliteStoreTest, ::testing::Values(Engine::Sqlite), engineName);

TEST_P(SqliteStoreTest, TheChangeHintMissesNoTakeDown)
{
    const std::string path = (m_folder / "links.db").string();
    ScriptedCodes codes;
    const std::string code = m_store->shortenBatch({ item(m_key, "http://hint.example/page") }, codes)[0];
    auto admin = openSqliteAdminStore(path);

    std::atomic<bool> stop { false };
    std::atomic<int> asked { 0 };
    std::atomic<int> answered { 0 };
    std::atomic<std::uint64_t> answer { 0 };
    std::thread checker([&] {
        // Calls changesVersion() all the time but reports a version only when a new question is
        // waiting. The version is stored before the question's number, so whoever sees the number
        // also sees the version that belongs to it.
        while (!stop.load()) {
            // Read before the call: the answer is of a call begun after the question.
            const int question = asked.load();
            const std::uint64_t version = m_store->changesVersion();
            if (question != answered.load()) {
                answer.store(version);
                answered.store(question);
            }
        }
    });
    const auto nextAnswer = [&]() -> std::optional<std::uint64_t> {
        // Numbers the question, for example 1 for the first, and waits until the checker has
        // answered that number. An empty result means that the checker gave no answer within ten
        // seconds.
        const int question = asked.fetch_add(1) + 1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (answered.load() != question) {
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::yield();
        }
        return answer.load();
    };
    // The busy timeout makes the checkpoint wait for connections that are just reading or writing,
    // which the checker thread does all the time. The PostgreSQL text is empty because this suite
    // runs on SQLite only.
    const auto checkpoint
        = [&] { rawExec("PRAGMA busy_timeout = 10000; PRAGMA wal_checkpoint(TRUNCATE)", ""); };
    test::TempDir secretFolder;
    const auto command = [&](const char *verb) {
        const test::ProcessResult done
            = test::runProcess({ VESSARO_SERVER_PATH, "links", verb, code, "--database", "sqlite:" + path,
                "--key-secret-file", (secretFolder.path() / "key-secret").string() });
        ASSERT_EQ(done.exit_code, 0) << done.err;
    };
    struct Row
    {
        const char *what;
        int changes;
        std::function<void(bool disable)> change;
    };
    // Each row makes its change from a different place: a connection in this process, the same
    // after the log was emptied, a store opened for one change only, and a separate process. The
    // last has the fewest rounds, as each one starts a program.
    const Row rows[] = {
        { "disabled and enabled through another connection", 300,
            [&](bool disable) {
                ASSERT_TRUE(admin->setLinkState(code, disable ? LinkState::Disabled : LinkState::Active, ""));
            } },
        { "the same, each into a WAL just truncated by another connection", 100,
            [&](bool disable) {
                checkpoint();
                ASSERT_TRUE(admin->setLinkState(code, disable ? LinkState::Disabled : LinkState::Active, ""));
            } },
        { "a key revoked through another store", 100,
            [&](bool) {
                auto other = openSqliteStore(path);
                // The count of questions has risen since the last change, so each round adds a key
                // with a digest of its own.
                const auto key = other->addKey("digest-" + std::to_string(asked.load()), "03", "").id;
                ASSERT_TRUE(other->revokeKey(key));
            } },
        { "disabled and enabled by another process", 20,
            [&](bool disable) { command(disable ? "disable" : "enable"); } },
    };
    for (const Row &row : rows) {
        for (int i = 0; i < row.changes; ++i) {
            const auto before = nextAnswer();
            ASSERT_TRUE(before) << row.what << ": the checker did not answer";
            // Even rounds disable and odd ones enable, so each change really alters the link's
            // state and none is a repeat that could leave the version as it was.
            row.change(i % 2 == 0);
            // An ASSERT inside the row's function returns from that function only, so its failure
            // has to be looked for here.
            if (HasFatalFailure())
                break;
            const auto after = nextAnswer();
            ASSERT_TRUE(after) << row.what << ": the checker did not answer";
            // The first answer after the change has to differ already; asking again until it does
            // would hide the very miss this test looks for.
            ASSERT_NE(*after, *before) << row.what << ", change " << i << " not seen at the next check";
        }
    }
    stop.store(true);
    checker.join();
}

// Where no watch can be made, or the folder went, every call owes the full check.
TEST(SqliteChangeWatch, SaysMaybeChangedWhenItCannotWatch)
{
    test::TempDir folder;
    const auto path = folder.path() / "sub" / "links.db";
    std::filesystem::create_directories(path.parent_path());
    {
        std::FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        std::fclose(f);
    }

    // The folder does not exist, so no watch can be set up. The object is still usable and has to
    // answer on the cautious side.
    sqlite::ChangeWatch missing((folder.path() / "nowhere" / "links.db").string());
    EXPECT_FALSE(missing.watching());
    sqlite::ChangeWatch live(path.string());
    ASSERT_TRUE(live.watching());
    // Takes whatever may be pending from the setup, so that the next call starts from an empty
    // queue.
    live.maybeChanged();
    EXPECT_FALSE(live.maybeChanged()) << "nothing happened";
    sqlite::announceChange(path.string());
    EXPECT_TRUE(live.maybeChanged()) << "announced";
    EXPECT_FALSE(live.maybeChanged()) << "taken";
    std::filesystem::remove_all(path.parent_path());
    // Asked several times because an ordinary notice is used up by one call, as shown above. A
    // lost watch must keep saying yes, or the second call would already let a caller skip its
    // check.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(missing.maybeChanged()) << i;
        EXPECT_TRUE(live.maybeChanged()) << "its folder went, call " << i;
    }
}

TEST_P(StoreTest, ShorteningATakenDownUrlAgainIsRefusedAndADeletedOneGetsANewCode)
{
    auto admin = GetParam() == Engine::Postgres ? openPostgresAdminStore(conninfo())
                                                : openSqliteAdminStore((m_folder / "links.db").string());
    ScriptedCodes codes;
    const std::string disabled
        = m_store->shortenBatch({ item(m_key, "http://r.example/disabled") }, codes)[0];
    const std::string deleted = m_store->shortenBatch({ item(m_key, "http://r.example/deleted") }, codes)[0];
    ASSERT_TRUE(admin->setLinkState(disabled, LinkState::Disabled, "malware"));
    ASSERT_TRUE(admin->setLinkState(deleted, LinkState::Deleted, "asked by the owner"));

    // Three cases in one batch: a disabled link, a deleted one and another key's first link to the
    // disabled URL. The refusal of the first must not fail the other two, and the answers keep
    // their places.
    const auto again = m_store->shortenBatch(
        { item(m_key, "http://r.example/disabled"), item(m_key, "http://r.example/deleted"),
            item(m_otherKey, "http://r.example/disabled") },
        codes);
    ASSERT_EQ(again.size(), 3u);
    // An empty code is how the store reports the refusal, so callers have to look for it before
    // they use the result.
    EXPECT_EQ(again[0], "") << "the key's disabled link is neither handed back nor replaced";
    EXPECT_FALSE(again[1].empty());
    EXPECT_NE(again[1], deleted) << "a deleted code is never given out again";
    EXPECT_FALSE(again[2].empty()) << "another key's link to the URL is its own";
    EXPECT_NE(again[2], disabled);

    // Through the service: refused with its own number, not a 403 (clients
    // take those for a refused key), and the code still does not redirect.
    ServiceConfig config = serviceConfig();
    config.cache_entries = 1000;
    config.admin_store = admin.get();
    const std::string key = "5678901234";
    m_store->addKey(keyDigest(config.key_secret, key), "34", "owner");
    Service service(*m_store, config);
    const Answer made = ask(service, shortenTarget(key, "http://r.example/owned-too"));
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string shortUrl(boost::json::parse(made.body).at("url_short").as_string());
    const std::string owned = shortUrl.substr(shortUrl.size() - 7);
    ASSERT_EQ(ask(service, "/" + owned).status, 302);
    ASSERT_TRUE(admin->setLinkState(owned, LinkState::Disabled, "malware"));
    // The second round repeats the request after the first refusal, so an answer remembered from
    // the earlier success or from the refusal itself would show.
    for (int i = 0; i < 2; ++i) {
        const Answer refused = ask(service, shortenTarget(key, "http://r.example/owned-too"));
        EXPECT_EQ(refused.status, 410) << refused.body;
        EXPECT_EQ(refused.error, 25);
        EXPECT_EQ(askUntilChanged(service, "/" + owned, 302, GetParam() == Engine::Postgres).status, 410)
            << "and the code stays taken down";
    }
}

// PostgreSQL only: reaching the server and coming back after losing it.
class PostgresStoreTest : public ::testing::Test
{
protected:
    // Makes no database: a test that needs one creates its own, under its own name, because some
    // of them cut its connections or drop it.
    void SetUp() override
    {
        if (!postgresCluster())
            GTEST_SKIP() << test::noPostgresCluster("the PostgreSQL tests");
    }
};

TEST_F(PostgresStoreTest, UnreachableServerAndMalformedSettingsAreToldApart)
{
    // Nothing accepts connections on this port, so the settings are well formed and only the
    // server is missing. That must give another exception than settings that cannot be parsed,
    // since only the first can pass by itself.
    const test::RefusingPort closed;
    EXPECT_THROW(
        openPostgresStore("postgresql://vessaro@127.0.0.1:" + std::to_string(closed.port()) + "/postgres"),
        StoreUnavailable);
    try {
        // The last word lacks its equals sign, which makes the string invalid while a password
        // stands in it. The message must not quote the input.
        openPostgresStore("host=127.0.0.1 password=secret-word port");
        FAIL() << "a malformed string was accepted";
    } catch (const std::invalid_argument &error) {
        EXPECT_EQ(std::string(error.what()).find("secret-word"), std::string::npos)
            << "the password was shown";
    }
}

TEST_F(PostgresStoreTest, ReconnectsAfterItsConnectionsAreCut)
{
    const test::PostgresDatabase created("store_reconnect");
    const std::string &database = created.name();
    {
        auto store = openPostgresStore(postgresConninfo(database));
        store->migrate();
        auto key = store->addKey("digest", "00", "");
        ScriptedCodes codes;
        const std::string code = store->shortenBatch({ item(key.id, "http://h.example/") }, codes)[0];

        // Ends the server's side of each connection to this database while the store still holds
        // its own. The store notices at its next use and must reconnect without the caller seeing
        // an error.
        postgresExec(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database + "'");
        EXPECT_EQ(store->resolve(code), "http://h.example/") << "a dead pooled connection is replaced";
        EXPECT_TRUE(store->healthy());
        // The link was committed before the cut, so it has to be found again under its old code.
        EXPECT_EQ(store->shortenBatch({ item(key.id, "http://h.example/") }, codes)[0], code);

        // Gone for good: unhealthy, and every call says the store is unavailable.
        postgresExec("DROP DATABASE " + database + " WITH (FORCE)");
        EXPECT_FALSE(store->healthy());
        EXPECT_THROW(store->resolve(code), StoreUnavailable);
        EXPECT_THROW(store->shortenBatch({ item(key.id, "http://h.example/2") }, codes), StoreUnavailable);
    }
}

// Another session holds the links table: each request gets 503 once its
// deadline passes, and /healthz answers while every lookup thread waits
// instead of queueing behind them.
TEST_F(PostgresStoreTest, ATableLockedByAnotherSessionGets503AndHealthzStillAnswers)
{
    const test::PostgresDatabase created("store_locked");
    const std::string &database = created.name();
    {
        auto store = openPostgresStore(postgresConninfo(database));
        store->migrate();
        const auto key = store->addKey("digest", "00", "");
        ScriptedCodes codes;
        const std::string code = store->shortenBatch({ item(key.id, "http://h.example/") }, codes)[0];
        ServiceConfig config = serviceConfig();
        // Four threads, so the eight redirects below take up all of them and leave others in the
        // queue. The cache is off in serviceConfig(), so each redirect really has to read the
        // locked table.
        config.lookup_threads = 4;
        Service service(*store, config);
        auto admin = openPostgresAdminStore(postgresConninfo(database));
        // Shows that the admin store works before the lock is taken, so its later failure can be
        // put down to the lock.
        ASSERT_TRUE(admin->link(code));

        PGconn *locker = PQconnectdb(postgresConninfo(database).c_str());
        ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
        // The lock lasts as long as its transaction, so the connection stays open and idle until
        // the rollback. This mode conflicts even with plain reads, which weaker table locks would
        // let through.
        for (const char *sql : { "BEGIN", "LOCK TABLE links IN ACCESS EXCLUSIVE MODE" }) {
            PGresult *result = PQexec(locker, sql);
            EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQresultErrorMessage(result);
            PQclear(result);
        }

        // As many redirects as there are lookup threads, and more queued.
        std::vector<std::future<Answer>> redirects;
        for (int i = 0; i < 8; ++i)
            redirects.push_back(std::async(std::launch::async, [&] { return ask(service, "/" + code); }));
        // Asked once the lookup threads are all waiting on the lock.
        PGconn *watcher = PQconnectdb(postgresConninfo(database).c_str());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int waiting = 0;
        // Waits for the state the test is about instead of sleeping for a guessed time: four
        // requests for the table's lock that are not granted. A failed query counts as zero, so
        // the loop just tries again until its deadline.
        while (waiting < 4 && std::chrono::steady_clock::now() < deadline) {
            PGresult *result = PQexec(
                watcher, "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = 'links'::regclass");
            waiting = PQresultStatus(result) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(result, 0, 0)) : 0;
            PQclear(result);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        PQfinish(watcher);
        const Answer health = ask(service, "/healthz");
        EXPECT_EQ(health.status, 503) << health.body;
        EXPECT_EQ(health.error, 60);
        // The admin page and the commands wait no longer than their lock deadline either.
        EXPECT_THROW(admin->link(code), StoreUnavailable);
        for (auto &redirect : redirects) {
            const Answer answer = redirect.get();
            EXPECT_EQ(answer.status, 503) << answer.body;
            EXPECT_EQ(answer.error, 60);
        }

        // Ends the transaction and with it the lock. The two requests that follow must succeed,
        // which shows that the timeouts left the lookup threads and connections usable.
        PGresult *result = PQexec(locker, "ROLLBACK");
        PQclear(result);
        PQfinish(locker);
        EXPECT_EQ(ask(service, "/" + code).status, 302);
        EXPECT_EQ(ask(service, "/healthz").status, 200);
    }
}

} // namespace
} // namespace vessaro::server
