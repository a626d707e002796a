#include "store/sqlite/sqlite_store.h"

#include "store/change_counter.h"
#include "store/host_key.h"
#include "store/migrations.h"
#include "store/sqlite/change_hint.h"
#include "store/sqlite/sqlite_connection.h"
#include "store/sqlite/sqlite_file.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace vessaro::server {

namespace {

std::atomic<std::uint64_t> g_nextStoreId { 1 };

std::int64_t now()
{
    return std::int64_t(std::time(nullptr));
}

using sqlite::Statement;
using sqlite::Transaction;

enum StatementId {
    FindLinkByUrl,
    InsertLink,
    Resolve,
    LinkOfKey,
    AddVisits,
    AddDailyVisits,
    AddKey,
    FindKey,
    ListKeys,
    RevokeKey,
    SetKeyRate,
    CountChange,
    Changes,
    DataVersion,
    Ping,
    SchemaVersion,
    RecordSchemaVersion,
    ListDigests,
    SetDigest,
    StatementCount
};

// Every statement that takes input binds it as a parameter.
constexpr const char *kStatements[StatementCount] = {
    "SELECT code, state FROM links WHERE key_id = ?1 AND url_hash = ?2",
    "INSERT INTO links (code, key_id, url_hash, long_url, created, host_reversed) VALUES (?1, ?2, ?3, ?4, "
    "?5, ?6) "
    "ON CONFLICT DO NOTHING RETURNING code",
    "SELECT long_url FROM links WHERE code = ?1 AND state = 0",
    "SELECT l.code, l.key_id, l.long_url, l.created, COALESCE(v.visits, 0), v.last_visit FROM links l "
    "LEFT JOIN visit_counts v ON v.code = l.code WHERE l.key_id = ?1 AND l.code = ?2",
    // ?1: an array of visitBatchJson(), one statement for all of it; codes
    // no link has are passed over.
    "INSERT INTO visit_counts (code, visits, last_visit) "
    "SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]'), json_extract(value, '$[2]') "
    "FROM json_each(?1) WHERE EXISTS (SELECT 1 FROM links WHERE links.code = json_extract(value, '$[0]')) "
    "ON CONFLICT (code) DO UPDATE SET visits = visits + excluded.visits, "
    "last_visit = MAX(COALESCE(last_visit, 0), excluded.last_visit)",
    // After the counts: the codes that have a link are in visit_counts now.
    "INSERT INTO visits_daily (code, day, visits) "
    "SELECT json_extract(value, '$[0]'), json_extract(value, '$[2]') / 86400, json_extract(value, '$[1]') "
    "FROM json_each(?1) WHERE EXISTS (SELECT 1 FROM visit_counts c WHERE c.code = json_extract(value, "
    "'$[0]')) "
    "ON CONFLICT (code, day) DO UPDATE SET visits = visits + excluded.visits",
    "INSERT INTO api_keys (digest, last_two, label, created) VALUES (?1, ?2, ?3, ?4) "
    "RETURNING id, label, last_two, created, revoked, rate_per_second, burst",
    "SELECT id, label, last_two, created, revoked, rate_per_second, burst FROM api_keys WHERE digest = ?1",
    "SELECT id, label, last_two, created, revoked, rate_per_second, burst FROM api_keys ORDER BY id",
    "UPDATE api_keys SET revoked = COALESCE(revoked, ?2) WHERE id = ?1",
    "UPDATE api_keys SET rate_per_second = ?2, burst = ?3 WHERE id = ?1",
    change_counter::kSqliteCount,
    change_counter::kSqliteRead,
    "PRAGMA data_version",
    "SELECT 1",
    "SELECT COALESCE(MAX(version), 0) FROM schema_version",
    "INSERT INTO schema_version (version) VALUES (?1)",
    "SELECT id, digest FROM api_keys",
    "UPDATE api_keys SET digest = ?2 WHERE id = ?1",
};

// A connection of the store: its statements by id.
class Connection : public sqlite::Connection
{
public:
    Connection(const std::string &path, const SqliteTuning &tuning)
        : sqlite::Connection(path, tuning)
    {
    }
    Statement statement(StatementId id) { return sqlite::Connection::statement(id, kStatements[id]); }

    // Of a reader: the data version last seen, and the change counter then;
    // the watch of the folder (see change_hint.h), made at the first check,
    // and whether a check is owed (an event was taken but no check has
    // succeeded since).
    std::optional<std::int64_t> seen_data_version;
    std::uint64_t seen_changes = 0;
    std::unique_ptr<sqlite::ChangeWatch> watch;
    bool check_owed = true;
};

KeyRecord keyFromRow(const Statement &s)
{
    KeyRecord k;
    k.id = s.integer(0);
    k.label = s.text(1);
    k.last_two = s.text(2);
    k.created = s.integer(3);
    k.revoked = s.optInteger(4);
    k.rate_per_second = s.optReal(5);
    k.burst = s.optReal(6);
    return k;
}

// reversed_host_key(long_url) for a migration step that asks for it, on its
// connection only and for that step only.
class HostKeysOffered
{
public:
    HostKeysOffered(Connection &c, bool wanted)
        : m_db(wanted ? c.handle() : nullptr)
    {
        if (m_db && define(compute) != SQLITE_OK)
            sqlite::fail(sqlite3_errcode(m_db), m_db, "register reversed_host_key");
    }
    ~HostKeysOffered()
    {
        if (m_db)
            define(nullptr);
    }
    HostKeysOffered(const HostKeysOffered &) = delete;
    HostKeysOffered &operator=(const HostKeysOffered &) = delete;

private:
    using Function = void (*)(sqlite3_context *, int, sqlite3_value **);
    int define(Function f)
    {
        return sqlite3_create_function_v2(m_db, "reversed_host_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
            nullptr, f, nullptr, nullptr, nullptr);
    }
    static void compute(sqlite3_context *context, int, sqlite3_value **args)
    {
        const auto *url = reinterpret_cast<const char *>(sqlite3_value_text(args[0]));
        if (!url)
            return sqlite3_result_null(context);
        const std::string key
            = reversedHostKeyOfUrl(std::string_view(url, std::size_t(sqlite3_value_bytes(args[0]))));
        sqlite3_result_text(context, key.data(), int(key.size()), SQLITE_TRANSIENT);
    }
    sqlite3 *m_db;
};

class SqliteStore : public Store
{
public:
    SqliteStore(std::string path, SqliteTuning tuning)
        : m_path(std::move(path))
        , m_tuning(tuning)
    {
        // Opening one connection now turns a bad path into an error at start.
        auto first = std::make_unique<Connection>(m_path, m_tuning);
        m_identity = sqlite_file::identify(m_path);
        m_idle.push_back(std::move(first));
    }

    void migrate(const DigestRewrap &rewrap) override
    {
        Lease c(*this);
        c->exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        refuseNewerSchema(currentVersion(*c));
        for (const Migration &m : migrations()) {
            Transaction t(*c);
            const int current = currentVersion(*c);
            refuseNewerSchema(current);
            if (current >= m.version)
                continue;
            {
                HostKeysOffered offered(*c, m.reads_host_keys);
                c->exec(std::string(m.sqlite).c_str());
            }
            if (m.rewraps_key_digests)
                rewrapDigests(*c, rewrap);
            c->statement(RecordSchemaVersion).bind(1, std::int64_t(m.version)).step();
            t.commit();
        }
    }

    int schemaVersion() override
    {
        Lease c(*this);
        c->exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        return currentVersion(*c);
    }

    std::vector<std::string> shortenBatch(const std::vector<ShortenItem> &items, CodeSource &codes) override
    {
        if (items.empty())
            return {};
        return committing([&] {
            Lease c(*this);
            Transaction t(*c);
            const std::int64_t created = now();
            auto lookup = [&](const std::vector<const ShortenItem *> &rows) {
                std::vector<std::optional<std::string>> found;
                for (const ShortenItem *row : rows)
                    found.push_back(existingCode(*c, *row));
                return found;
            };
            auto insert
                = [&](const std::vector<const ShortenItem *> &rows, const std::vector<std::string> &drawn) {
                      std::vector<bool> inserted;
                      for (std::size_t i = 0; i < rows.size(); ++i) {
                          auto s = c->statement(InsertLink);
                          s.bind(1, drawn[i]).bind(2, rows[i]->key_id).bindBlob(3, rows[i]->url_hash);
                          s.bind(4, rows[i]->long_url).bind(5, created);
                          s.bind(6, reversedHostKeyOfUrl(rows[i]->long_url));
                          inserted.push_back(s.step());
                      }
                      return inserted;
                  };
            auto result = shortenByOneShape(items, codes, lookup, insert);
            t.commit();
            return result;
        });
    }

    std::optional<std::string> resolve(std::string_view code) override
    {
        checkFile();
        auto s = reader().statement(Resolve);
        s.bind(1, code);
        if (!s.step())
            return std::nullopt;
        return s.text(0);
    }

    std::optional<Link> link(std::int64_t key_id, std::string_view code) override
    {
        Lease c(*this);
        auto s = c->statement(LinkOfKey);
        s.bind(1, key_id).bind(2, code);
        if (!s.step())
            return std::nullopt;
        Link l;
        l.code = s.text(0);
        l.key_id = s.integer(1);
        l.long_url = s.text(2);
        l.created = s.integer(3);
        l.visits = s.integer(4);
        l.last_visit = s.optInteger(5);
        return l;
    }

    void addVisits(const std::vector<VisitDelta> &visits) override
    {
        if (visits.empty())
            return;
        const std::vector<std::string> arrays = visitBatchJson(visits);
        committing([&] {
            Lease c(*this);
            Transaction t(*c);
            // All the counts, then all the days: the days' statement finds
            // the codes that have a link among the counts.
            for (const std::string &array : arrays)
                c->statement(AddVisits).bind(1, std::string_view(array)).step();
            for (const std::string &array : arrays)
                c->statement(AddDailyVisits).bind(1, std::string_view(array)).step();
            t.commit();
            return 0;
        });
    }

    bool healthy() override
    {
        if (m_commitFailed)
            return false;
        try {
            Lease c(*this);
            return c->statement(Ping).step();
        } catch (const std::exception &) {
            return false;
        }
    }

    KeyRecord addKey(std::string_view digest, std::string_view last_two, std::string_view label) override
    {
        // Announced outside committing(): the commit itself succeeded.
        const KeyRecord key = committing([&] {
            Lease c(*this);
            Transaction t(*c);
            KeyRecord key;
            {
                auto s = c->statement(AddKey);
                s.bind(1, digest).bind(2, last_two).bind(3, label).bind(4, now());
                if (!s.step())
                    throw std::runtime_error("the new key was not returned");
                key = keyFromRow(s);
            }
            c->statement(CountChange).step();
            t.commit();
            return key;
        });
        sqlite::announceChange(m_path);
        return key;
    }

    std::optional<KeyRecord> findKey(std::string_view digest) override
    {
        Lease c(*this);
        auto s = c->statement(FindKey);
        s.bind(1, digest);
        if (!s.step())
            return std::nullopt;
        return keyFromRow(s);
    }

    std::vector<KeyRecord> listKeys() override
    {
        Lease c(*this);
        auto s = c->statement(ListKeys);
        std::vector<KeyRecord> keys;
        while (s.step())
            keys.push_back(keyFromRow(s));
        return keys;
    }

    bool revokeKey(std::int64_t id) override
    {
        return changeKey([&](Connection &c) { c.statement(RevokeKey).bind(1, id).bind(2, now()).step(); });
    }

    bool setKeyRate(
        std::int64_t id, std::optional<double> rate_per_second, std::optional<double> burst) override
    {
        return changeKey([&](Connection &c) {
            c.statement(SetKeyRate).bind(1, id).bind(2, rate_per_second).bind(3, burst).step();
        });
    }

    std::uint64_t changesVersion() override
    {
        // On the calling thread's own reader: asked before every cached
        // redirect. The watch answers "nothing changed" without SQLite; only
        // after an event is data_version read (a read transaction: locks).
        // data_version moves with every commit of another connection, of any
        // process; the counter row only with the changes that count, so
        // shortens and visits keep the caches warm.
        Connection &c = reader();
        if (!c.watch)
            c.watch = std::make_unique<sqlite::ChangeWatch>(m_path);
        // Events are taken before the check: one queued during it is seen
        // by the next call.
        if (c.watch->maybeChanged())
            c.check_owed = true;
        if (!c.check_owed)
            return c.seen_changes;
        std::int64_t version = 0;
        {
            auto s = c.statement(DataVersion);
            s.step();
            version = s.integer(0);
        }
        if (c.seen_data_version != version) {
            auto s = c.statement(Changes);
            c.seen_changes = s.step() ? std::uint64_t(s.integer(0)) : 0;
            c.seen_data_version = version;
        }
        c.check_owed = false;
        return c.seen_changes;
    }

private:
    // A connection borrowed from the pool for one call, once the file is known
    // to be still the one opened.
    class Lease
    {
    public:
        explicit Lease(SqliteStore &store)
            : m_store(store)
        {
            store.checkFile();
            {
                std::lock_guard lock(store.m_mutex);
                if (!store.m_idle.empty()) {
                    m_connection = std::move(store.m_idle.back());
                    store.m_idle.pop_back();
                }
            }
            if (!m_connection)
                m_connection = std::make_unique<Connection>(store.m_path, store.m_tuning);
        }
        ~Lease()
        {
            std::lock_guard lock(m_store.m_mutex);
            m_store.m_idle.push_back(std::move(m_connection));
        }
        Connection *operator->() { return m_connection.get(); }
        Connection &operator*() { return *m_connection; }

    private:
        SqliteStore &m_store;
        std::unique_ptr<Connection> m_connection;
    };

    // Redirects read on the network threads: each its own connection, kept for
    // the store's life, so a lookup takes no lock and prepares nothing. The
    // caller checks the file first, as a lease does.
    Connection &reader()
    {
        thread_local std::uint64_t cachedStore = 0;
        thread_local Connection *cached = nullptr;
        if (cachedStore == m_id)
            return *cached;
        std::lock_guard lock(m_mutex);
        auto &slot = m_readers[std::this_thread::get_id()];
        if (!slot)
            slot = std::make_unique<Connection>(m_path, m_tuning);
        cachedStore = m_id;
        cached = slot.get();
        return *cached;
    }

    // Deleted, replaced or truncated under the server: writing on would give
    // 200s for links that no restart finds.
    void checkFile() const { sqlite_file::check(m_path, m_identity); }

    // A write; its failure is remembered (healthy() says so) until one succeeds.
    template <typename Write> auto committing(Write &&write) -> decltype(write())
    {
        try {
            auto result = write();
            m_commitFailed = false;
            return result;
        } catch (...) {
            m_commitFailed = true;
            throw;
        }
    }

    template <typename Change> bool changeKey(Change &&change)
    {
        const bool found = committing([&] {
            Lease c(*this);
            Transaction t(*c);
            change(*c);
            const bool found = c->changes() == 1;
            if (found)
                c->statement(CountChange).step();
            t.commit();
            return found;
        });
        if (found)
            sqlite::announceChange(m_path);
        return found;
    }

    static int currentVersion(Connection &c)
    {
        auto s = c.statement(SchemaVersion);
        s.step();
        return int(s.integer(0));
    }

    static void rewrapDigests(Connection &c, const DigestRewrap &rewrap)
    {
        std::vector<std::pair<std::int64_t, std::string>> keys;
        {
            auto s = c.statement(ListDigests);
            while (s.step())
                keys.emplace_back(s.integer(0), s.text(1));
        }
        if (!keys.empty() && !rewrap)
            throw std::runtime_error("the keys' digests can be rewrapped only with the key secret");
        for (const auto &[id, digest] : keys)
            c.statement(SetDigest).bind(1, id).bind(2, rewrap(digest)).step();
    }

    // An empty code: the link was taken down (see Store::shortenBatch).
    static std::optional<std::string> existingCode(Connection &c, const ShortenItem &item)
    {
        auto s = c.statement(FindLinkByUrl);
        s.bind(1, item.key_id).bindBlob(2, item.url_hash);
        if (!s.step())
            return std::nullopt;
        return s.integer(1) == 0 ? s.text(0) : std::string();
    }

    // Smaller than SQLite's file header: not a database any more.

    std::string m_path;
    SqliteTuning m_tuning;
    const std::uint64_t m_id = g_nextStoreId++; // tells this store from one that once had its address
    sqlite_file::FileIdentity m_identity;
    std::atomic<bool> m_commitFailed { false };
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Connection>> m_idle;
    std::map<std::thread::id, std::unique_ptr<Connection>> m_readers;
};

} // namespace

std::unique_ptr<Store> openSqliteStore(const std::string &path, const SqliteTuning &tuning)
{
    // A new database is made here, private to its owner (file 0600, new
    // folders 0700); the store itself only opens files that exist.
    const std::filesystem::path file(path);
    if (file.has_parent_path()) {
        std::filesystem::path folder;
        for (const auto &part : file.parent_path()) {
            folder /= part;
            if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
                throw StoreUnavailable(
                    "SQLite cannot make the folder " + folder.string() + ": " + std::strerror(errno));
        }
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    else if (errno != EEXIST)
        throw StoreUnavailable("SQLite cannot make the database file " + path + ": " + std::strerror(errno));
    return std::make_unique<SqliteStore>(path, tuning);
}

} // namespace vessaro::server
