#include "store/admin_queries.h"
#include "store/admin_store.h"
#include "store/sqlite/sqlite_file.h"

#include <sqlite3.h>

#include <charconv>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>

namespace vessaro::server {

namespace {

constexpr int kBusyTimeoutMs = 5000;

std::string marker(int n)
{
    return "?" + std::to_string(n);
}

std::int64_t now()
{
    return std::int64_t(std::time(nullptr));
}

[[noreturn]] void fail(int rc, sqlite3 *db, const char *what)
{
    const std::string message
        = std::string("SQLite ") + what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
        throw StoreUnavailable(message);
    default:
        throw std::runtime_error(message);
    }
}

// One statement in use: bound by position, reset when done.
class Query
{
public:
    Query(sqlite3 *db, sqlite3_stmt *stmt)
        : m_db(db)
        , m_stmt(stmt)
    {
    }
    ~Query()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;

    Query &bind(std::int64_t v) { return check(sqlite3_bind_int64(m_stmt, ++m_bound, v)); }
    Query &bind(std::string_view v)
    {
        return check(sqlite3_bind_text(m_stmt, ++m_bound, v.data(), int(v.size()), SQLITE_TRANSIENT));
    }
    Query &bindBlob(std::string_view v)
    {
        return check(sqlite3_bind_blob(m_stmt, ++m_bound, v.data(), int(v.size()), SQLITE_TRANSIENT));
    }
    Query &bindNull() { return check(sqlite3_bind_null(m_stmt, ++m_bound)); }
    // A value of a copied row, as its column's type.
    Query &bindValue(const std::optional<std::string> &v, char type)
    {
        if (!v)
            return bindNull();
        if (type == 'b')
            return bindBlob(*v);
        if (type == 'i') {
            std::int64_t n = 0;
            std::from_chars(v->data(), v->data() + v->size(), n);
            return bind(n);
        }
        if (type == 'r') {
            double d = 0;
            std::from_chars(v->data(), v->data() + v->size(), d);
            return check(sqlite3_bind_double(m_stmt, ++m_bound, d));
        }
        return bind(*v);
    }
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
    std::string text(int col) const
    {
        const auto *p = static_cast<const char *>(sqlite3_column_blob(m_stmt, col));
        return p ? std::string(p, std::size_t(sqlite3_column_bytes(m_stmt, col))) : std::string();
    }
    std::optional<std::string> value(int col, char type) const
    {
        if (sqlite3_column_type(m_stmt, col) == SQLITE_NULL)
            return std::nullopt;
        if (type == 'i')
            return std::to_string(integer(col));
        if (type == 'r') {
            char buffer[64];
            const auto end
                = std::to_chars(buffer, buffer + sizeof buffer, sqlite3_column_double(m_stmt, col));
            return std::string(buffer, end.ptr);
        }
        return text(col);
    }

private:
    Query &check(int rc)
    {
        if (rc != SQLITE_OK)
            fail(rc, m_db, "bind");
        return *this;
    }
    sqlite3 *m_db;
    sqlite3_stmt *m_stmt;
    int m_bound = 0;
};

class Db
{
public:
    explicit Db(const std::string &path)
    {
        const int rc
            = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            const std::string message = std::string("SQLite cannot open the database: ") + sqlite3_errstr(rc);
            sqlite3_close(m_db);
            throw StoreUnavailable(message);
        }
        sqlite3_extended_result_codes(m_db, 1);
        sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA foreign_keys=ON");
    }
    ~Db()
    {
        for (auto &[sql, stmt] : m_statements)
            sqlite3_finalize(stmt);
        sqlite3_close(m_db);
    }
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    void exec(const char *sql)
    {
        if (const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK)
            fail(rc, m_db, "exec");
    }
    Query query(const std::string &sql)
    {
        auto it = m_statements.find(sql);
        if (it == m_statements.end()) {
            sqlite3_stmt *stmt = nullptr;
            const int rc
                = sqlite3_prepare_v3(m_db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
            if (rc != SQLITE_OK)
                fail(rc, m_db, "prepare");
            it = m_statements.emplace(sql, stmt).first;
        }
        return Query(m_db, it->second);
    }
    int changes() const { return sqlite3_changes(m_db); }
    sqlite3 *handle() { return m_db; }

private:
    sqlite3 *m_db = nullptr;
    std::map<std::string, sqlite3_stmt *> m_statements;
};

// Rolls back unless committed.
class Transaction
{
public:
    explicit Transaction(Db &db)
        : m_db(db)
    {
        m_db.exec("BEGIN IMMEDIATE");
    }
    ~Transaction()
    {
        if (!m_done) {
            try {
                m_db.exec("ROLLBACK");
            } catch (...) {
            }
        }
    }
    void commit()
    {
        m_db.exec("COMMIT");
        m_done = true;
    }

private:
    Db &m_db;
    bool m_done = false;
};

AdminLink linkFromRow(const Query &q)
{
    AdminLink a;
    a.link.code = q.text(0);
    a.link.key_id = q.integer(1);
    a.link.long_url = q.text(2);
    a.link.created = q.integer(3);
    a.link.visits = q.integer(4);
    a.link.last_visit = q.optInteger(5);
    a.state = LinkState(q.integer(6));
    a.reason = q.text(7);
    a.state_changed = q.optInteger(8);
    a.key_label = q.text(9);
    return a;
}

AdminKey adminKeyFromRow(const Query &q)
{
    return { q.integer(0), q.text(1), q.text(2), q.integer(3), q.optInteger(4) };
}

constexpr const char *kAdminKeyColumns = "SELECT id, label, last_two, created, revoked FROM admin_keys";

class SqliteAdminStore final : public AdminStore
{
public:
    explicit SqliteAdminStore(std::string path)
        : m_path(std::move(path))
        , m_identity(sqlite_file::identify(m_path))
    {
        Lease lease(*this);
    }

    LinkPage links(const LinkQuery &query) override
    {
        const unsigned filters = (query.code.empty() ? 0 : 1) | (query.key_id ? 2 : 0)
            | (query.host.empty() ? 0 : 4) | (query.before ? 8 : 0);
        Lease db(*this);
        auto q = db->query(admin_sql::linksQuery(filters, marker));
        if (filters & 1)
            q.bind(query.code);
        if (filters & 2)
            q.bind(*query.key_id);
        if (filters & 4)
            q.bind(query.host);
        if (filters & 8)
            q.bind(query.before->first).bind(query.before->second);
        q.bind(std::int64_t(query.limit) + 1);
        LinkPage page;
        while (q.step())
            page.links.push_back(linkFromRow(q));
        if (page.links.size() > std::size_t(query.limit)) {
            page.links.pop_back();
            page.more = true;
        }
        return page;
    }

    std::optional<AdminLink> link(std::string_view code) override
    {
        LinkQuery query;
        query.code = std::string(code);
        auto page = links(query);
        if (page.links.empty())
            return std::nullopt;
        return std::move(page.links.front());
    }

    std::optional<LinkState> linkState(std::string_view code) override
    {
        Lease db(*this);
        auto q = db->query("SELECT state FROM links WHERE code = ?1");
        q.bind(code);
        if (!q.step())
            return std::nullopt;
        return LinkState(q.integer(0));
    }

    std::vector<DayVisits> dailyVisits(std::string_view code, std::int64_t first_day) override
    {
        Lease db(*this);
        auto q = db->query("SELECT day, visits FROM visits_daily WHERE code = ?1 AND day >= ?2 ORDER BY day");
        q.bind(code).bind(first_day);
        std::vector<DayVisits> days;
        while (q.step())
            days.push_back({ q.integer(0), q.integer(1) });
        return days;
    }

    Dashboard dashboard(std::int64_t today) override
    {
        Lease db(*this);
        Dashboard d;
        auto scalar = [&](const char *sql, std::optional<std::int64_t> arg = {}) {
            auto q = db->query(sql);
            if (arg)
                q.bind(*arg);
            q.step();
            return q.integer(0);
        };
        d.links = scalar("SELECT COUNT(*) FROM links WHERE state <> 2");
        d.visits_total = scalar("SELECT COALESCE(SUM(visits), 0) FROM visit_counts");
        d.visits_today = scalar("SELECT COALESCE(SUM(visits), 0) FROM visits_daily WHERE day = ?1", today);
        auto q = db->query("SELECT code, SUM(visits) AS v FROM visits_daily WHERE day >= ?1 GROUP BY code "
                           "ORDER BY v DESC, code LIMIT 10");
        q.bind(today - 6);
        while (q.step())
            d.top_week.emplace_back(q.text(0), q.integer(1));
        return d;
    }

    bool setLinkState(std::string_view code, LinkState state, std::string_view reason) override
    {
        Lease db(*this);
        if (state == LinkState::Deleted) {
            // A new hash frees the (key, URL) pair: shortening the URL again
            // makes a new code instead of handing back the deleted one.
            db->query("UPDATE links SET state = 2, state_reason = ?2, state_changed = ?3, url_hash = ?4 "
                      "WHERE code = ?1 AND state <> 2")
                .bind(code)
                .bind(reason)
                .bind(now())
                .bindBlob("deleted:" + std::string(code))
                .step();
        } else {
            db->query("UPDATE links SET state = ?2, state_reason = ?3, state_changed = ?4 "
                      "WHERE code = ?1 AND state <> 2")
                .bind(code)
                .bind(std::int64_t(state))
                .bind(reason)
                .bind(now())
                .step();
        }
        return db->changes() == 1;
    }

    std::int64_t blockHost(std::string_view host, std::string_view reason) override
    {
        Lease db(*this);
        Transaction t(*db);
        const std::int64_t at = now();
        db->query("INSERT INTO blocked_hosts (host, reason, created) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT (host) DO UPDATE SET reason = excluded.reason")
            .bind(host)
            .bind(reason)
            .bind(at)
            .step();
        db->query("UPDATE links SET state = 1, state_reason = ?2, state_changed = ?3 WHERE state = 0 AND "
                  "(host = ?1 OR substr(host, -length(?1) - 1) = '.' || ?1)")
            .bind(host)
            .bind(reason)
            .bind(at)
            .step();
        const std::int64_t disabled = db->changes();
        t.commit();
        return disabled;
    }

    bool unblockHost(std::string_view host) override
    {
        Lease db(*this);
        db->query("DELETE FROM blocked_hosts WHERE host = ?1").bind(host).step();
        return db->changes() == 1;
    }

    std::vector<BlockedHost> blockedHosts() override
    {
        Lease db(*this);
        auto q = db->query("SELECT host, reason, created FROM blocked_hosts ORDER BY host");
        std::vector<BlockedHost> hosts;
        while (q.step())
            hosts.push_back({ q.text(0), q.text(1), q.integer(2) });
        return hosts;
    }

    AdminKey addAdminKey(std::string_view digest, std::string_view last_two, std::string_view label) override
    {
        Lease db(*this);
        db->query("INSERT INTO admin_keys (digest, last_two, label, created) VALUES (?1, ?2, ?3, ?4)")
            .bind(digest)
            .bind(last_two)
            .bind(label)
            .bind(now())
            .step();
        auto q = db->query(std::string(kAdminKeyColumns) + " WHERE digest = ?1");
        q.bind(digest);
        if (!q.step())
            throw std::runtime_error("the new admin key was not found");
        return adminKeyFromRow(q);
    }

    std::optional<AdminKey> findAdminKey(std::string_view digest) override
    {
        Lease db(*this);
        auto q = db->query(std::string(kAdminKeyColumns) + " WHERE digest = ?1");
        q.bind(digest);
        if (!q.step())
            return std::nullopt;
        return adminKeyFromRow(q);
    }

    std::vector<AdminKey> adminKeys() override
    {
        Lease db(*this);
        auto q = db->query(std::string(kAdminKeyColumns) + " ORDER BY id");
        std::vector<AdminKey> keys;
        while (q.step())
            keys.push_back(adminKeyFromRow(q));
        return keys;
    }

    bool revokeAdminKey(std::int64_t id) override
    {
        Lease db(*this);
        db->query("UPDATE admin_keys SET revoked = COALESCE(revoked, ?2) WHERE id = ?1")
            .bind(id)
            .bind(now())
            .step();
        return db->changes() == 1;
    }

    void addSession(std::string_view digest, const AdminSession &session) override
    {
        Lease db(*this);
        db->query("DELETE FROM admin_sessions WHERE expires <= ?1").bind(now()).step();
        db->query("INSERT INTO admin_sessions (digest, key_id, csrf, expires) VALUES (?1, ?2, ?3, ?4)")
            .bind(digest)
            .bind(session.key_id)
            .bind(session.csrf)
            .bind(session.expires)
            .step();
    }

    std::optional<AdminSession> findSession(std::string_view digest, std::int64_t at) override
    {
        Lease db(*this);
        auto q
            = db->query("SELECT s.key_id, s.csrf, s.expires FROM admin_sessions s JOIN admin_keys k ON k.id "
                        "= s.key_id WHERE s.digest = ?1 AND s.expires > ?2 AND k.revoked IS NULL");
        q.bind(digest).bind(at);
        if (!q.step())
            return std::nullopt;
        return AdminSession { q.integer(0), q.text(1), q.integer(2) };
    }

    void deleteSession(std::string_view digest) override
    {
        Lease db(*this);
        db->query("DELETE FROM admin_sessions WHERE digest = ?1").bind(digest).step();
    }

    std::vector<Row> readRows(CopiedTable table, const std::optional<Row> &after, int limit) override
    {
        const CopiedTableShape &shape = shapeOf(table);
        Lease db(*this);
        auto q = db->query(admin_sql::readRowsQuery(table, after.has_value(), marker));
        if (after) {
            for (int i = 0; i < shape.key_columns; ++i)
                q.bindValue((*after)[std::size_t(i)], shape.columns[std::size_t(i)].second);
        }
        q.bind(std::int64_t(limit));
        std::vector<Row> rows;
        while (q.step()) {
            Row row;
            for (std::size_t i = 0; i < shape.columns.size(); ++i)
                row.push_back(q.value(int(i), shape.columns[i].second));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    void writeRows(CopiedTable table, const std::vector<Row> &rows) override
    {
        const CopiedTableShape &shape = shapeOf(table);
        const std::string sql = admin_sql::writeRowQuery(table, marker);
        Lease db(*this);
        Transaction t(*db);
        for (const Row &row : rows) {
            auto q = db->query(sql);
            for (std::size_t i = 0; i < shape.columns.size(); ++i)
                q.bindValue(row[i], shape.columns[i].second);
            q.step();
        }
        t.commit();
    }

    void afterCopy() override { }

    void backup(const std::filesystem::path &file) override
    {
        // Into a file beside the target first, so that a failed backup never
        // leaves a half-written one under the name asked for.
        const std::filesystem::path partial = file.string() + ".partial";
        std::filesystem::remove(partial);
        sqlite3 *target = nullptr;
        if (sqlite3_open_v2(partial.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
            != SQLITE_OK) {
            const std::string message = sqlite3_errmsg(target);
            sqlite3_close(target);
            throw std::runtime_error("cannot write " + partial.string() + ": " + message);
        }
        Lease db(*this);
        // One step copies every page inside one read transaction: a
        // consistent snapshot, while writers go on appending to the WAL.
        sqlite3_backup *copy = sqlite3_backup_init(target, "main", db->handle(), "main");
        int rc = copy ? sqlite3_backup_step(copy, -1) : sqlite3_errcode(target);
        if (copy)
            sqlite3_backup_finish(copy);
        std::string message = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(target);
        if (rc == SQLITE_DONE
            && sqlite3_exec(target, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            rc = SQLITE_ERROR;
            message = sqlite3_errmsg(target);
        }
        sqlite3_close(target);
        if (rc != SQLITE_DONE) {
            std::filesystem::remove(partial);
            throw std::runtime_error("the backup failed: " + message);
        }
        std::filesystem::rename(partial, file);
    }

private:
    class Lease
    {
    public:
        explicit Lease(SqliteAdminStore &store)
            : m_store(store)
        {
            sqlite_file::check(store.m_path, store.m_identity);
            {
                std::lock_guard lock(store.m_mutex);
                if (!store.m_idle.empty()) {
                    m_db = std::move(store.m_idle.back());
                    store.m_idle.pop_back();
                }
            }
            if (!m_db)
                m_db = std::make_unique<Db>(store.m_path);
        }
        ~Lease()
        {
            std::lock_guard lock(m_store.m_mutex);
            m_store.m_idle.push_back(std::move(m_db));
        }
        Db *operator->() { return m_db.get(); }
        Db &operator*() { return *m_db; }

    private:
        SqliteAdminStore &m_store;
        std::unique_ptr<Db> m_db;
    };

    std::string m_path;
    sqlite_file::FileIdentity m_identity;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Db>> m_idle;
};

} // namespace

std::unique_ptr<AdminStore> openSqliteAdminStore(const std::string &path)
{
    return std::make_unique<SqliteAdminStore>(path);
}

} // namespace vessaro::server
