// Tries to break the SQLite store as an attacker of the service would: a
// rollback after SQLite spilled pages into the WAL, statement journals that
// fail for lack of temporary space, a full disk, VACUUM and checkpoints from
// another process, kill -9 at random points, and a restore over the WAL a
// killed server left. Every case ends with every confirmed link present, code
// to its URL, and SQLite's integrity_check ok.
//
// The cases that need a small file system of their own mount a tmpfs in a
// mount namespace this program enters at start (as root, or as root of a user
// namespace of its own); where neither can be had they skip and say why.

#include "api/keys.h"
#include "service_processes.h"
#include "store/admin_store.h"
#include "store/sqlite/sqlite_connection.h"
#include "store/sqlite/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

namespace vessaro::test {
namespace {

using server::CodeSource;
using server::ShortenItem;
using server::SqliteTuning;
using server::Store;

const std::string kServer = VESSARO_SERVER_PATH;

// Set by main(): tmpfs mounts stay inside this process and its children.
bool g_ownMounts = false;
std::string g_mountsWhyNot;

using Confirmed = std::map<std::string, std::string>; // code -> long URL

// A tmpfs of the given size at path, for as long as the object lives.
class TinyTmpfs
{
public:
    TinyTmpfs(const std::filesystem::path &path, std::size_t kib)
        : m_path(path)
    {
        std::filesystem::create_directories(path);
        const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
        m_mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!m_mounted)
            m_error = std::strerror(errno);
    }
    ~TinyTmpfs()
    {
        if (m_mounted)
            ::umount2(m_path.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    const std::string &error() const { return m_error; }

private:
    std::filesystem::path m_path;
    bool m_mounted = false;
    std::string m_error;
};

// Writes a file until the file system is full (or max bytes); returns the bytes written.
std::size_t fill(const std::filesystem::path &file, std::size_t max = std::size_t(1) << 30)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    const std::string block(4096, 'f');
    std::size_t written = 0;
    while (written < max) {
        const ssize_t n = ::write(fd, block.data(), std::min(block.size(), max - written));
        if (n <= 0)
            break;
        written += std::size_t(n);
    }
    ::close(fd);
    return written;
}

std::uintmax_t sizeOf(const std::filesystem::path &file)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    return error ? 0 : size;
}

ShortenItem item(std::int64_t key, const std::string &url)
{
    return { key, url, server::sha256(url) };
}

// Numbered codes under a prefix, seven characters long; optionally some codes first (e.g. taken ones),
// and a failure once a number of codes were handed out.
class Codes : public CodeSource
{
public:
    explicit Codes(std::string prefix, std::vector<std::string> first = {}, int failAfter = -1)
        : m_prefix(std::move(prefix))
        , m_first(std::move(first))
        , m_failAfter(failAfter)
    {
    }
    std::string next() override
    {
        if (m_failAfter >= 0 && m_given >= m_failAfter)
            throw std::runtime_error("no more codes (the test's failure)");
        const int n = m_given++;
        if (std::size_t(n) < m_first.size())
            return m_first[std::size_t(n)];
        // Seven characters, as the server's codes: it answers 404 to any other shape.
        const std::string number = std::to_string(n);
        return m_prefix + std::string(7 - std::min<std::size_t>(7, m_prefix.size() + number.size()), '0')
            + number;
    }

private:
    std::string m_prefix;
    std::vector<std::string> m_first;
    int m_failAfter;
    int m_given = 0;
};

// Shortens count new URLs (padded to about urlBytes) in one batch and records them.
std::vector<std::string> shortenInto(Store &store, std::int64_t key, Confirmed &confirmed,
    const std::string &name, int count, std::size_t urlBytes, CodeSource &codes, int from = 0)
{
    std::vector<ShortenItem> items;
    for (int i = from; i < from + count; ++i) {
        std::string url = "https://" + name + ".example/" + std::to_string(i) + "/";
        url.resize(std::max(url.size(), urlBytes), 'u');
        items.push_back(item(key, url));
    }
    const auto got = store.shortenBatch(items, codes);
    for (std::size_t i = 0; i < got.size(); ++i)
        confirmed[got[i]] = items[i].long_url;
    return got;
}

// SQLite's integrity_check, and every confirmed code with its URL, on a
// connection of SQLite's own opened after the others.
void expectEveryLinkAndAWholeFile(const std::filesystem::path &path, const Confirmed &confirmed)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    std::string integrity;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        integrity += reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)) + std::string(";");
    sqlite3_finalize(stmt);
    EXPECT_EQ(integrity, "ok;") << path;

    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT long_url FROM links WHERE code = ?1", -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    int missing = 0;
    int wrong = 0;
    std::string examples;
    for (const auto &[code, url] : confirmed) {
        sqlite3_bind_text(stmt, 1, code.data(), int(code.size()), SQLITE_TRANSIENT);
        const int rc = sqlite3_step(stmt);
        if (rc != SQLITE_ROW) {
            ++missing;
            if (missing + wrong <= 3)
                examples += " missing " + code + " (" + std::to_string(rc) + ")";
        } else if (reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)) != url) {
            ++wrong;
            if (missing + wrong <= 3)
                examples += " wrong " + code;
        }
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    EXPECT_EQ(missing + wrong, 0) << missing << " missing and " << wrong << " wrong of " << confirmed.size()
                                  << " confirmed links:" << examples;
}

std::unique_ptr<Store> openMigrated(const std::filesystem::path &path, const SqliteTuning &tuning = {})
{
    auto store = server::openSqliteStore(path.string(), tuning);
    store->migrate();
    return store;
}

// A connection whose page cache holds a few pages only: a transaction of any
// size spills pages into the WAL before it ends, as a large one does on the server.
const SqliteTuning kTinyCache { std::size_t(2) << 30, 64 * 1024 };

// -- Rollbacks after pages spilled --------------------------------------------

struct Rollback
{
    const char *name;
    // Makes the failing connection write more than its cache holds and roll
    // back (it stays open, as a server keeps it in its pool); then, once
    // another connection committed, reads on that same connection.
    std::function<void(const std::filesystem::path &path, std::int64_t key, Confirmed &confirmed)> fail;
    std::function<void(Confirmed &confirmed)> readAfter;
    // The failing work commits in batches (a block): the batches before the
    // failing one stay, and only the failing one must leave no trace.
    bool inBatches = false;
};

// The code whose change made the failing transaction fail.
std::string g_poisoned;

// What a case leaves open between its failure and its reads.
struct Open
{
    std::unique_ptr<Store> store;
    std::unique_ptr<server::AdminStore> admin;
    std::unique_ptr<server::sqlite::Connection> raw;
};
Open g_open;

void poisonWith(const std::filesystem::path &path, const std::string &trigger)
{
    server::sqlite::Connection c(path.string());
    c.exec(trigger.c_str());
}

std::vector<Rollback> rollbacks()
{
    return {
        { "RawStatementsOnAConnectionOpenedAsTheServerOpensIt",
            [](const std::filesystem::path &path, std::int64_t, Confirmed &) {
                g_open.raw = std::make_unique<server::sqlite::Connection>(path.string(), kTinyCache);
                auto &c = *g_open.raw;
                // Leaves of the links changed in place (the file does not grow),
                // many times what the cache holds.
                c.exec("BEGIN IMMEDIATE");
                c.exec("UPDATE links SET state = 1 WHERE code IN (SELECT code FROM links ORDER BY code LIMIT "
                       "400)");
                c.exec("ROLLBACK");
            },
            [](Confirmed &) {
                auto s = g_open.raw->statement("SELECT count(*), sum(length(long_url)) FROM links");
                s.step();
            } },
        { "AShortenBatchFailingMidWay",
            [](const std::filesystem::path &path, std::int64_t key, Confirmed &confirmed) {
                g_open.store = openMigrated(path, kTinyCache);
                // Every code drawn but one is free; the one taken is drawn again,
                // and drawing fails: the batch, hundreds of rows in, rolls back.
                std::vector<std::string> first(599, "");
                for (int i = 0; i < 599; ++i)
                    first[std::size_t(i)] = "mid" + std::to_string(i);
                first.push_back(confirmed.begin()->first);
                Codes codes("mid", first, 600);
                Confirmed lost;
                EXPECT_THROW(shortenInto(*g_open.store, key, lost, "mid", 600, 900, codes), std::exception);
            },
            [](Confirmed &confirmed) {
                for (const auto &[code, url] : confirmed)
                    g_open.store->link(1, code);
            } },
        { "AVisitFlushFailingMidWay",
            [](const std::filesystem::path &path, std::int64_t, Confirmed &confirmed) {
                // The counts of every link are written, then a day's row fails.
                const std::string last = confirmed.rbegin()->first;
                poisonWith(path,
                    "CREATE TRIGGER poison BEFORE INSERT ON visits_daily WHEN NEW.code = '" + last
                        + "' BEGIN SELECT RAISE(ABORT, 'poisoned'); END");
                g_open.store = openMigrated(path, kTinyCache);
                std::vector<server::VisitDelta> visits;
                for (const auto &[code, url] : confirmed)
                    visits.push_back({ code, 3, 1'700'000'000 });
                EXPECT_THROW(g_open.store->addVisits(visits), std::exception);
                poisonWith(path, "DROP TRIGGER poison");
            },
            [](Confirmed &confirmed) {
                for (const auto &[code, url] : confirmed)
                    g_open.store->link(1, code);
            } },
        { "ABlockFailingMidWay",
            [](const std::filesystem::path &path, std::int64_t, Confirmed &confirmed) {
                // The admin store's cache is SQLite's default: the host's links
                // are more than it holds, and the last of them fails.
                const std::string last = confirmed.rbegin()->first;
                g_poisoned = last;
                poisonWith(path,
                    "CREATE TRIGGER poison BEFORE UPDATE ON links WHEN NEW.code = '" + last
                        + "' BEGIN SELECT RAISE(ABORT, 'poisoned'); END");
                g_open.admin = server::openSqliteAdminStore(path.string());
                EXPECT_THROW(g_open.admin->blockHost("victim.example", "test"), std::exception);
                poisonWith(path, "DROP TRIGGER poison");
            },
            [](Confirmed &) {
                server::LinkQuery query;
                query.host = "victim.example";
                query.limit = 1000;
                g_open.admin->links(query);
            },
            true },
    };
}

class RollbackAfterSpill : public ::testing::TestWithParam<Rollback>
{
};

TEST_P(RollbackAfterSpill, LosesNoCommittedLinkAndShowsNoRolledBackOne)
{
    TempDir dir("vessaro-battery");
    struct CloseWhatIsOpen
    {
        ~CloseWhatIsOpen() { g_open = Open(); }
    } closeWhatIsOpen; // before the folder goes, also when a check stops the case
    const auto path = dir.path() / "links.db";
    Confirmed confirmed;
    {
        auto setup = openMigrated(path);
        const auto key = setup->addKey("digest", "00", "").id;
        ASSERT_EQ(key, 1);
        // The links a block of victim.example reaches: more pages than the
        // default cache, so that its failure comes after pages spilled.
        Codes codes("v");
        for (int batch = 0; batch < 10; ++batch)
            shortenInto(*setup, key, confirmed, "victim", 300, 1200, codes, batch * 300);
        Codes late("zz");
        shortenInto(*setup, key, confirmed, "victim", 1, 100, late, 3000);
    }
    const auto wal = std::filesystem::path(path.string() + "-wal");
    // Another connection, as another thread of the server, has committed
    // before the failure, and commits after it.
    auto other = openMigrated(path);
    Codes codes("b");
    shortenInto(*other, 1, confirmed, "before", 10, 120, codes);
    // The failing transaction starts on an empty WAL, as after a checkpoint:
    // its rollback then reads nothing from the WAL.
    server::sqlite::Connection(path.string()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const auto walBefore = sizeOf(wal);

    GetParam().fail(path, 1, confirmed);
    const auto walAfterFailure = sizeOf(wal);
    ASSERT_GT(walAfterFailure, walBefore) << "nothing was spilled into the WAL: the case tests nothing";

    // Small batches until the other connection's frames lie past every
    // frame the rolled-back transaction wrote.
    for (int batch = 0; batch < 400 && sizeOf(wal) < walAfterFailure + 256 * 1024; ++batch)
        shortenInto(*other, 1, confirmed, "other" + std::to_string(batch), 10, 120, codes);
    other.reset();
    // The failed connection only reads, then closes.
    GetParam().readAfter(confirmed);
    g_open = Open();

    expectEveryLinkAndAWholeFile(path, confirmed);
    // Nothing of the rolled-back transaction is there.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    const std::string rolledBack = GetParam().inBatches
        ? "SELECT count(*) FROM links WHERE code LIKE 'mid%' OR (state <> 0 AND code = '" + g_poisoned + "')"
        : "SELECT count(*) FROM links WHERE code LIKE 'mid%' OR state <> 0";
    ASSERT_EQ(sqlite3_prepare_v2(db, rolledBack.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(stmt, 0), 0);
    sqlite3_finalize(stmt);
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM visit_counts", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(stmt, 0), 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

INSTANTIATE_TEST_SUITE_P(SqliteBattery, RollbackAfterSpill, ::testing::ValuesIn(rollbacks()),
    [](const auto &info) { return std::string(info.param.name); });

// -- Temporary space and disk space -------------------------------------------

#define NEED_OWN_MOUNTS()                                                                                    \
    if (!g_ownMounts)                                                                                        \
    GTEST_SKIP() << "no mount namespace of its own for a tiny tmpfs (" << g_mountsWhyNot                     \
                 << "); run as root or where user namespaces are allowed"

// SQLite's folder for temporary files (statement journals among them) for
// as long as the object lives.
class TemporaryFolder
{
public:
    explicit TemporaryFolder(const std::filesystem::path &folder)
    {
        sqlite3_temp_directory = sqlite3_mprintf("%s", folder.c_str());
    }
    ~TemporaryFolder()
    {
        sqlite3_free(sqlite3_temp_directory);
        sqlite3_temp_directory = nullptr;
    }
};

TEST(SqliteBattery, AStatementJournalFailingForLackOfTemporarySpaceLosesNothing)
{
    NEED_OWN_MOUNTS();
    TempDir dir("vessaro-battery");
    const auto path = dir.path() / "links.db";
    TinyTmpfs tmp(dir.path() / "tmp", 256);
    ASSERT_TRUE(tmp.mounted()) << tmp.error();
    Confirmed confirmed;
    auto store = openMigrated(path);
    const auto key = store->addKey("digest", "00", "").id;
    Codes codes("t");
    for (int batch = 0; batch < 10; ++batch)
        shortenInto(*store, key, confirmed, "victim", 300, 1200, codes, batch * 300);
    auto admin = server::openSqliteAdminStore(path.string());

    {
        // A statement that changes thousands of links after an earlier one of
        // the same transaction needs a statement journal larger than the
        // temporary folder's free space.
        TemporaryFolder temporary(dir.path() / "tmp");
        fill(dir.path() / "tmp" / "filler", 128 * 1024);
        {
            server::sqlite::Connection c(path.string());
            c.exec("BEGIN");
            c.exec("UPDATE links SET state_reason = 'first' WHERE code = (SELECT MIN(code) FROM links)");
            EXPECT_THROW(c.exec("UPDATE links SET state = 1, state_reason = 'a reason long enough to move "
                                "rows about' WHERE state = 0"),
                std::exception)
                << "the statement needed no temporary space: the case tests nothing";
            try {
                c.exec("ROLLBACK");
            } catch (const std::exception &) {
                // SQLite may have rolled the whole transaction back itself.
            }
        }
        auto other = openMigrated(path);
        Codes more("u");
        for (int batch = 0; batch < 100; ++batch)
            shortenInto(*other, key, confirmed, "other" + std::to_string(batch), 10, 120, more);
        server::LinkQuery query;
        query.host = "victim.example";
        EXPECT_EQ(admin->links(query).links.front().state, server::LinkState::Active);
        expectEveryLinkAndAWholeFile(path, confirmed);
    }
    // With space again the same block takes.
    std::filesystem::remove(dir.path() / "tmp" / "filler");
    EXPECT_EQ(admin->blockHost("victim.example", "test"), 3000);
    admin.reset();
    store.reset();
    expectEveryLinkAndAWholeFile(path, confirmed);
}

TEST(SqliteBattery, AFullDiskLosesNothingConfirmedAndMendsOnceSpaceIsFree)
{
    NEED_OWN_MOUNTS();
    TempDir dir("vessaro-battery");
    TinyTmpfs disk(dir.path() / "disk", 3 * 1024);
    ASSERT_TRUE(disk.mounted()) << disk.error();
    const auto path = dir.path() / "disk" / "links.db";
    const auto filler = dir.path() / "disk" / "filler";
    ASSERT_EQ(fill(filler, 512 * 1024), std::size_t(512 * 1024));
    Confirmed confirmed;
    auto store = openMigrated(path);
    const auto key = store->addKey("digest", "00", "").id;
    Codes codes("f");
    bool full = false;
    for (int batch = 0; batch < 2000 && !full; ++batch) {
        try {
            shortenInto(*store, key, confirmed, "full" + std::to_string(batch), 20, 1000, codes);
        } catch (const server::StoreUnavailable &) {
            full = true;
        }
    }
    ASSERT_TRUE(full) << "the disk never filled";
    EXPECT_FALSE(store->healthy());
    std::vector<server::VisitDelta> visits;
    for (const auto &[code, url] : confirmed)
        visits.push_back({ code, 1, 1'700'000'000 });
    try {
        store->addVisits(visits); // may fail as well; must lose nothing
    } catch (const server::StoreUnavailable &) {
    }
    expectEveryLinkAndAWholeFile(path, confirmed);

    std::filesystem::remove(filler);
    Codes after("g");
    EXPECT_NO_THROW(shortenInto(*store, key, confirmed, "after", 20, 1000, after));
    EXPECT_TRUE(store->healthy());
    store.reset();
    expectEveryLinkAndAWholeFile(path, confirmed);
}

// -- Other processes ----------------------------------------------------------

std::string shorten(HttpClient &client, const std::string &key, const std::string &url)
{
    HttpResult r = client.tryGet("/short_url/shorten.json?source=" + key + "&url_long=" + percentEncode(url));
    if (r.status != 200)
        return {};
    std::erase(r.body, '"');
    const auto open = r.body.find("{url_short:");
    const auto close = r.body.find(",url_long:");
    if (open == std::string::npos || close == std::string::npos)
        return {};
    const std::string shortUrl = r.body.substr(open + 11, close - open - 11);
    return shortUrl.substr(shortUrl.rfind('/') + 1);
}

// A child process that runs VACUUM and a truncating checkpoint on the file
// over and over until its pipe closes; it reports how many rounds it ran.
class Vacuumer
{
public:
    explicit Vacuumer(const std::filesystem::path &path)
    {
        int control[2];
        int report[2];
        // Close-on-exec: the server started later must not hold the pipe open.
        if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(control[1]);
            ::close(report[0]);
            sqlite3 *db = nullptr;
            int rounds = 0;
            if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
                sqlite3_busy_timeout(db, 5000);
                for (;;) {
                    // A pause between rounds leaves the server room to write.
                    pollfd stop { control[0], POLLIN, 0 };
                    if (::poll(&stop, 1, 20) != 0)
                        break;
                    if (sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr) == SQLITE_OK
                        && sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr)
                            == SQLITE_OK)
                        ++rounds;
                }
            }
            sqlite3_close(db);
            (void)!::write(report[1], &rounds, sizeof rounds);
            ::_exit(0);
        }
        ::close(control[0]);
        ::close(report[1]);
        m_control = control[1];
        m_report = report[0];
    }
    // Stops it and returns its rounds (-1 when it gave no report in time).
    int stop()
    {
        ::close(m_control);
        int rounds = -1;
        pollfd done { m_report, POLLIN, 0 };
        if (::poll(&done, 1, 60000) == 1 && ::read(m_report, &rounds, sizeof rounds) != sizeof rounds)
            rounds = -1;
        ::close(m_report);
        if (rounds < 0)
            ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        return rounds;
    }

private:
    pid_t m_pid = -1;
    int m_control = -1;
    int m_report = -1;
};

TEST(SqliteBattery, VacuumAndCheckpointsFromAnotherProcessWhileTheServerShortens)
{
    TempDir dir("vessaro-battery");
    const auto path = dir.path() / "links.db";
    const std::string database = "sqlite:" + path.string();
    const std::string key = addKey(kServer, database);
    Confirmed confirmed;
    {
        ServerProcess server(kServer, { "--database", database }, dir.path() / "server.log");
        Vacuumer vacuumer(path); // forked before any thread of this process
        std::mutex mutex;
        std::vector<std::thread> clients;
        for (int c = 0; c < 2; ++c) {
            clients.emplace_back([&, c] {
                HttpClient client(std::uint16_t(server.port()));
                for (int i = 0; i < 100; ++i) {
                    const std::string url
                        = "https://vacuum.example/" + std::to_string(c) + "/" + std::to_string(i);
                    const std::string code = shorten(client, key, url);
                    if (!code.empty()) {
                        std::lock_guard lock(mutex);
                        confirmed[code] = url;
                    }
                }
            });
        }
        for (auto &t : clients)
            t.join();
        EXPECT_GT(vacuumer.stop(), 0) << "no VACUUM ran while the server shortened";
        EXPECT_GT(confirmed.size(), 0u);
        EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
    }
    expectEveryLinkAndAWholeFile(path, confirmed);
}

TEST(SqliteBattery, Kill9AtRandomPointsUnderConcurrentShortensLosesNoConfirmedLink)
{
    constexpr unsigned kSeed = 22;
    std::cout << "kill -9 points from seed " << kSeed << std::endl;
    std::mt19937 random(kSeed);
    TempDir dir("vessaro-battery");
    const auto path = dir.path() / "links.db";
    const std::string database = "sqlite:" + path.string();
    const std::string key = addKey(kServer, database);
    Confirmed confirmed;
    for (int round = 0; round < 3; ++round) {
        const int killAfter = std::uniform_int_distribution<int>(20, 400)(random);
        std::cout << "round " << round << ": kill -9 after " << killAfter << " replies" << std::endl;
        auto server = std::make_unique<ServerProcess>(
            kServer, std::vector<std::string> { "--database", database }, dir.path() / "server.log");
        std::mutex mutex;
        int replies = 0;
        std::atomic<bool> killed { false };
        std::vector<std::thread> clients;
        for (int c = 0; c < 4; ++c) {
            clients.emplace_back([&, c] {
                HttpClient client(std::uint16_t(server->port()), std::chrono::seconds(10));
                for (int i = 0; i < 1000 && !killed; ++i) {
                    const std::string url = "https://kill.example/" + std::to_string(round) + "/"
                        + std::to_string(c) + "/" + std::to_string(i);
                    const std::string code = shorten(client, key, url);
                    if (code.empty())
                        return;
                    std::lock_guard lock(mutex);
                    confirmed[code] = url;
                    if (++replies == killAfter && !killed.exchange(true))
                        ::kill(server->pid(), SIGKILL);
                }
            });
        }
        for (auto &t : clients)
            t.join();
        ASSERT_TRUE(killed) << "the shortens ended before the kill";
        server->stop(SIGKILL); // reaps it
        server.reset();

        ServerProcess restarted(kServer, { "--database", database }, dir.path() / "server.log");
        HttpClient client(std::uint16_t(restarted.port()));
        int lost = 0;
        for (const auto &[code, url] : confirmed) {
            const HttpResult r = client.get("/" + code);
            if (r.status != 302 || r.header("location") != url)
                ++lost;
        }
        EXPECT_EQ(lost, 0) << "of " << confirmed.size() << " in round " << round;
        restarted.stop(SIGKILL); // the next round starts after a kill as well
    }
    expectEveryLinkAndAWholeFile(path, confirmed);
}

// -- Backup and restore -------------------------------------------------------

mode_t modeOf(const std::filesystem::path &path)
{
    struct stat st
    {
    };
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST(SqliteBackup, IsPrivateToItsOwnerWhateverTheUmask)
{
    TempDir dir("vessaro-battery");
    const std::string database = "sqlite:" + (dir.path() / "links.db").string();
    addKey(kServer, database);
    const mode_t before = ::umask(0);
    const ProcessResult r
        = runProcess({ kServer, "backup", (dir.path() / "copy.db").string(), "--database", database });
    ::umask(before);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(modeOf(dir.path() / "copy.db"), 0600u);
}

struct Refusal
{
    const char *name;
    std::function<void(const std::filesystem::path &backup)> spoil; // empty: the backup is whole
    bool serverRunning;
    const char *says;
};

class RestoreRefusal : public ::testing::TestWithParam<Refusal>
{
};

TEST_P(RestoreRefusal, LeavesTheDatabaseAsItWas)
{
    TempDir dir("vessaro-battery");
    const auto path = dir.path() / "links.db";
    const std::string database = "sqlite:" + path.string();
    addKey(kServer, database);
    const auto backup = dir.path() / "backup.db";
    ASSERT_EQ(runProcess({ kServer, "backup", backup.string(), "--database", database }).exit_code, 0);
    if (GetParam().spoil)
        GetParam().spoil(backup);
    Confirmed confirmed;
    {
        auto store = openMigrated(path);
        Codes codes("r");
        shortenInto(*store, 1, confirmed, "after-backup", 20, 100, codes);
    }
    std::optional<ServerProcess> server;
    if (GetParam().serverRunning)
        server.emplace(
            kServer, std::vector<std::string> { "--database", database }, dir.path() / "server.log");
    const ProcessResult r = runProcess({ kServer, "restore", backup.string(), "--database", database });
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was restored"), std::string::npos) << r.err;
    if (server) {
        HttpClient client(std::uint16_t(server->port()));
        EXPECT_EQ(client.get("/" + confirmed.begin()->first).status, 302);
        EXPECT_EQ(server->stop(SIGTERM), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".restoring"));
    expectEveryLinkAndAWholeFile(path, confirmed);
}

INSTANTIATE_TEST_SUITE_P(SqliteRestore, RestoreRefusal,
    ::testing::Values(Refusal { "WhileAServerHasTheDatabaseOpen", {}, true, "is open in another process" },
        Refusal { "AFileThatIsNoDatabase",
            [](const std::filesystem::path &backup) { std::ofstream(backup) << "not a database"; }, false,
            "not a whole SQLite database" },
        Refusal { "ADamagedDatabase",
            [](const std::filesystem::path &backup) {
                // Half its pages gone.
                std::filesystem::resize_file(backup, std::filesystem::file_size(backup) / 2);
            },
            false, "not a whole SQLite database" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SqliteRestore, OverTheWalOfAKilledServerGivesBackEveryLinkOfTheBackupAndNoOther)
{
    TempDir dir("vessaro-battery");
    const auto path = dir.path() / "links.db";
    const std::string database = "sqlite:" + path.string();
    const std::string key = addKey(kServer, database);
    const auto backup = dir.path() / "backup.db";
    Confirmed before;
    std::vector<std::string> after;
    {
        ServerProcess server(kServer, { "--database", database }, dir.path() / "server.log");
        HttpClient client(std::uint16_t(server.port()));
        for (int i = 0; i < 300; ++i) {
            const std::string url = "https://restore.example/before/" + std::to_string(i);
            const std::string code = shorten(client, key, url);
            ASSERT_FALSE(code.empty());
            before[code] = url;
        }
        const ProcessResult saved
            = runProcess({ kServer, "backup", backup.string(), "--database", database });
        ASSERT_EQ(saved.exit_code, 0) << saved.err;
        for (int i = 0; i < 300; ++i) {
            const std::string code
                = shorten(client, key, "https://restore.example/after/" + std::to_string(i));
            ASSERT_FALSE(code.empty());
            if (!before.count(code))
                after.push_back(code);
        }
        server.stop(SIGKILL);
    }
    ASSERT_GT(sizeOf(path.string() + "-wal"), 0u) << "the killed server left no WAL: the case tests nothing";

    const mode_t umask = ::umask(0);
    const ProcessResult restored
        = runProcess({ kServer, "restore", backup.string(), "--database", database });
    ::umask(umask);
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_NE(restored.err.find("300 links"), std::string::npos) << restored.err;
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));

    {
        ServerProcess server(kServer, { "--database", database }, dir.path() / "server.log");
        HttpClient client(std::uint16_t(server.port()));
        int wrong = 0;
        for (const auto &[code, url] : before) {
            const HttpResult r = client.get("/" + code);
            if (r.status != 302 || r.header("location") != url)
                ++wrong;
        }
        EXPECT_EQ(wrong, 0) << "of " << before.size();
        int still = 0;
        for (const auto &code : after)
            still += client.get("/" + code).status != 404;
        EXPECT_EQ(still, 0) << "links made after the backup answer after its restore";
        // The server takes new links on the restored file.
        EXPECT_FALSE(shorten(client, key, "https://restore.example/new").empty());
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
    expectEveryLinkAndAWholeFile(path, before);
}

// Own mount namespace, so a test's tmpfs is seen by it and its children only:
// as root a namespace of mounts, otherwise as root of a user namespace too.
bool enterOwnMountNamespace()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            g_mountsWhyNot = std::string("unshare: ") + std::strerror(errno);
            return false;
        }
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        g_mountsWhyNot = std::string("private mounts: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace
} // namespace vessaro::test

int main(int argc, char **argv)
{
    vessaro::test::g_ownMounts = vessaro::test::enterOwnMountNamespace();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
