#include "store/sqlite/sqlite_store.h"

#include "store/migrations.h"

#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

namespace vessaro::server {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kCodeAttempts = 16;

bool mayMendOnRetry(int rc)
{
    switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
    case SQLITE_READONLY:
        return true;
    default:
        return false;
    }
}

[[noreturn]] void fail(int rc, sqlite3 *db, const char *what)
{
    std::string message
        = std::string("SQLite ") + what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    if (mayMendOnRetry(rc))
        throw StoreUnavailable(message);
    throw std::runtime_error(message);
}

std::int64_t now()
{
    return std::int64_t(std::time(nullptr));
}

class Statement
{
public:
    Statement(sqlite3 *db, sqlite3_stmt *stmt)
        : m_db(db)
        , m_stmt(stmt)
    {
    }
    ~Statement()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(m_stmt, i, v)); }
    Statement &bind(int i, std::string_view v)
    {
        return check(sqlite3_bind_text(m_stmt, i, v.data(), int(v.size()), SQLITE_TRANSIENT));
    }
    Statement &bindBlob(int i, std::string_view v)
    {
        return check(sqlite3_bind_blob(m_stmt, i, v.data(), int(v.size()), SQLITE_TRANSIENT));
    }
    Statement &bind(int i, std::optional<double> v)
    {
        return check(v ? sqlite3_bind_double(m_stmt, i, *v) : sqlite3_bind_null(m_stmt, i));
    }
    // True while a row is there.
    bool step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        fail(rc, m_db, "step");
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(m_stmt, col); }
    std::optional<std::int64_t> optInteger(int col) const
    {
        if (sqlite3_column_type(m_stmt, col) == SQLITE_NULL)
            return std::nullopt;
        return integer(col);
    }
    std::optional<double> optReal(int col) const
    {
        if (sqlite3_column_type(m_stmt, col) == SQLITE_NULL)
            return std::nullopt;
        return sqlite3_column_double(m_stmt, col);
    }
    std::string text(int col) const
    {
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, col));
        return p ? std::string(p, std::size_t(sqlite3_column_bytes(m_stmt, col))) : std::string();
    }

private:
    Statement &check(int rc)
    {
        if (rc != SQLITE_OK)
            fail(rc, m_db, "bind");
        return *this;
    }
    sqlite3 *m_db;
    sqlite3_stmt *m_stmt;
};

// One connection with its statements, prepared the first time each is used.
class Connection
{
public:
    explicit Connection(const std::string &path)
    {
        const int rc = sqlite3_open_v2(
            path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            std::string message = std::string("SQLite cannot open the database: ") + sqlite3_errstr(rc);
            sqlite3_close(m_db);
            throw StoreUnavailable(message);
        }
        sqlite3_extended_result_codes(m_db, 1);
        sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA foreign_keys=ON");
    }
    ~Connection()
    {
        for (auto &[sql, stmt] : m_statements)
            sqlite3_finalize(stmt);
        sqlite3_close(m_db);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void exec(const char *sql)
    {
        char *error = nullptr;
        const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &error);
        if (rc != SQLITE_OK) {
            sqlite3_free(error);
            fail(rc, m_db, "exec");
        }
    }

    // sql must be a string literal: its address is the cache key.
    Statement statement(const char *sql)
    {
        auto it = m_statements.find(sql);
        if (it == m_statements.end()) {
            sqlite3_stmt *stmt = nullptr;
            const int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
            if (rc != SQLITE_OK)
                fail(rc, m_db, "prepare");
            it = m_statements.emplace(sql, stmt).first;
        }
        return Statement(m_db, it->second);
    }

    int changes() const { return sqlite3_changes(m_db); }

private:
    sqlite3 *m_db = nullptr;
    std::map<const char *, sqlite3_stmt *> m_statements;
};

// Rolls back unless committed.
class Transaction
{
public:
    explicit Transaction(Connection &c)
        : m_c(c)
    {
        m_c.exec("BEGIN IMMEDIATE");
    }
    ~Transaction()
    {
        if (!m_done) {
            try {
                m_c.exec("ROLLBACK");
            } catch (...) {
            }
        }
    }
    void commit()
    {
        m_c.exec("COMMIT");
        m_done = true;
    }

private:
    Connection &m_c;
    bool m_done = false;
};

constexpr const char *kFindKeySql
    = "SELECT id, label, last_two, created, revoked, rate_per_second, burst FROM api_keys WHERE digest = ?1";
constexpr const char *kListKeysSql
    = "SELECT id, label, last_two, created, revoked, rate_per_second, burst FROM api_keys ORDER BY id";

constexpr const char *kAddDailyVisitsSql
    = "INSERT INTO visits_daily (code, day, visits) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (code, day) DO UPDATE SET visits = visits + excluded.visits";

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

class SqliteStore : public Store
{
public:
    explicit SqliteStore(std::string path)
        : m_path(std::move(path))
    {
        // Opening one connection now turns a bad path into an error at start.
        Lease lease(*this);
    }

    void migrate() override
    {
        Lease c(*this);
        c->exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        for (const Migration &m : migrations()) {
            Transaction t(*c);
            if (currentVersion(*c) >= m.version)
                continue;
            c->exec(std::string(m.sqlite).c_str());
            c->statement("INSERT INTO schema_version (version) VALUES (?1)")
                .bind(1, std::int64_t(m.version))
                .step();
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
        std::vector<std::string> result;
        result.reserve(items.size());
        Lease c(*this);
        Transaction t(*c);
        const std::int64_t created = now();
        for (const ShortenItem &item : items) {
            if (auto code = existingCode(*c, item)) {
                result.push_back(std::move(*code));
                continue;
            }
            std::string code;
            for (int attempt = 0; code.empty(); ++attempt) {
                if (attempt == kCodeAttempts)
                    throw std::runtime_error("no free code found");
                std::string candidate = codes.next();
                {
                    auto s = c->statement("INSERT INTO links (code, key_id, url_hash, long_url, created) "
                                          "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT DO NOTHING");
                    s.bind(1, candidate)
                        .bind(2, item.key_id)
                        .bindBlob(3, item.url_hash)
                        .bind(4, item.long_url);
                    s.bind(5, created).step();
                }
                if (c->changes() == 1)
                    code = std::move(candidate);
                else if (auto existing = existingCode(*c, item))
                    code = std::move(*existing);
                // else: the code is taken by another link; draw again
            }
            result.push_back(std::move(code));
        }
        t.commit();
        return result;
    }

    std::optional<std::string> resolve(std::string_view code) override
    {
        Lease c(*this);
        auto s = c->statement("SELECT long_url FROM links WHERE code = ?1 AND state = 0");
        s.bind(1, code);
        if (!s.step())
            return std::nullopt;
        return s.text(0);
    }

    std::optional<Link> link(std::int64_t key_id, std::string_view code) override
    {
        Lease c(*this);
        auto s = c->statement("SELECT code, key_id, long_url, created, visits, last_visit FROM links WHERE "
                              "code = ?1 AND key_id = ?2");
        s.bind(1, code).bind(2, key_id);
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
        Lease c(*this);
        Transaction t(*c);
        for (const VisitDelta &v : visits) {
            auto s = c->statement("UPDATE links SET visits = visits + ?1, "
                                  "last_visit = MAX(COALESCE(last_visit, 0), ?2) WHERE code = ?3");
            s.bind(1, v.count).bind(2, v.last_visit).bind(3, v.code).step();
            if (c->changes() == 1)
                c->statement(kAddDailyVisitsSql)
                    .bind(1, v.code)
                    .bind(2, v.last_visit / 86400)
                    .bind(3, v.count)
                    .step();
        }
        t.commit();
    }

    bool healthy() override
    {
        try {
            Lease c(*this);
            auto s = c->statement("SELECT 1");
            return s.step();
        } catch (const std::exception &) {
            return false;
        }
    }

    KeyRecord addKey(std::string_view digest, std::string_view last_two, std::string_view label) override
    {
        Lease c(*this);
        const std::int64_t created = now();
        {
            auto s = c->statement(
                "INSERT INTO api_keys (digest, last_two, label, created) VALUES (?1, ?2, ?3, ?4)");
            s.bind(1, digest).bind(2, last_two).bind(3, label).bind(4, created).step();
        }
        auto s = c->statement(kFindKeySql);
        s.bind(1, digest);
        if (!s.step())
            throw std::runtime_error("the new key was not found");
        return keyFromRow(s);
    }

    std::optional<KeyRecord> findKey(std::string_view digest) override
    {
        Lease c(*this);
        auto s = c->statement(kFindKeySql);
        s.bind(1, digest);
        if (!s.step())
            return std::nullopt;
        return keyFromRow(s);
    }

    std::vector<KeyRecord> listKeys() override
    {
        Lease c(*this);
        auto s = c->statement(kListKeysSql);
        std::vector<KeyRecord> keys;
        while (s.step())
            keys.push_back(keyFromRow(s));
        return keys;
    }

    bool revokeKey(std::int64_t id) override
    {
        Lease c(*this);
        c->statement("UPDATE api_keys SET revoked = COALESCE(revoked, ?1) WHERE id = ?2")
            .bind(1, now())
            .bind(2, id)
            .step();
        return c->changes() == 1;
    }

    bool setKeyRate(
        std::int64_t id, std::optional<double> rate_per_second, std::optional<double> burst) override
    {
        Lease c(*this);
        auto s = c->statement("UPDATE api_keys SET rate_per_second = ?1, burst = ?2 WHERE id = ?3");
        s.bind(1, rate_per_second).bind(2, burst).bind(3, id).step();
        return c->changes() == 1;
    }

private:
    // A connection borrowed from the pool for one call.
    class Lease
    {
    public:
        explicit Lease(SqliteStore &store)
            : m_store(store)
        {
            {
                std::lock_guard lock(store.m_mutex);
                if (!store.m_idle.empty()) {
                    m_connection = std::move(store.m_idle.back());
                    store.m_idle.pop_back();
                }
            }
            if (!m_connection)
                m_connection = std::make_unique<Connection>(store.m_path);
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

    static int currentVersion(Connection &c)
    {
        auto s = c.statement("SELECT COALESCE(MAX(version), 0) FROM schema_version");
        s.step();
        return int(s.integer(0));
    }

    static std::optional<std::string> existingCode(Connection &c, const ShortenItem &item)
    {
        auto s = c.statement("SELECT code FROM links WHERE key_id = ?1 AND url_hash = ?2");
        s.bind(1, item.key_id).bindBlob(2, item.url_hash);
        if (!s.step())
            return std::nullopt;
        return s.text(0);
    }

    std::string m_path;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Connection>> m_idle;
};

} // namespace

std::unique_ptr<Store> openSqliteStore(const std::string &path)
{
    const std::filesystem::path file(path);
    if (file.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
    }
    return std::make_unique<SqliteStore>(path);
}

} // namespace vessaro::server
