#pragma once

// One SQLite connection with its statements prepared once, as the store and
// the admin store both use it: the same settings, the same errors.

#include "store/sqlite/sqlite_file.h"
#include "store/sqlite/sqlite_store.h"

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessaro::server::sqlite {

// How long a connection waits for another's write lock before it gives up.
inline constexpr int kBusyTimeoutMs = 5000;

// A failure that may mend on its own (busy, full, I/O) is StoreUnavailable;
// any other is a fault of ours.
[[noreturn]] void fail(int rc, sqlite3 *db, const char *what);

// One statement in use, bound by position; reset when it goes.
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
    Statement &bind(int i, std::optional<std::int64_t> v)
    {
        return check(v ? sqlite3_bind_int64(m_stmt, i, *v) : sqlite3_bind_null(m_stmt, i));
    }
    Statement &bindNull(int i) { return check(sqlite3_bind_null(m_stmt, i)); }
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
    bool isNull(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }
    std::int64_t integer(int col) const { return sqlite3_column_int64(m_stmt, col); }
    std::optional<std::int64_t> optInteger(int col) const
    {
        if (isNull(col))
            return std::nullopt;
        return integer(col);
    }
    std::optional<double> optReal(int col) const
    {
        if (isNull(col))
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

// One connection: WAL, synchronous=FULL, foreign keys, a busy timeout, and
// with tuning the map and the page cache. It never creates the file: a
// database that vanished is an error, not a new empty one.
class Connection
{
public:
    explicit Connection(const std::string &path, const std::optional<SqliteTuning> &tuning = std::nullopt);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void exec(const char *sql);
    // A statement of the caller's fixed table, prepared the first time its
    // slot is asked for: no lookup by text on the busy paths.
    Statement statement(std::size_t slot, const char *sql);
    // A statement built at run time, prepared once per text.
    Statement statement(const std::string &sql);
    int changes() const { return sqlite3_changes(m_db); }
    sqlite3 *handle() { return m_db; }

private:
    sqlite3_stmt *prepare(const char *sql);
    sqlite3 *m_db = nullptr;
    std::vector<sqlite3_stmt *> m_slots;
    std::map<std::string, sqlite3_stmt *> m_built;
};

// The connections of one database file that calls borrow: opened when all
// are out, kept for the next call. A lease first checks that the file is
// still the one opened (see sqlite_file.h).
template <typename C> class Pool
{
public:
    using Open = std::function<std::unique_ptr<C>()>;

    // first: a connection opened already, before the file's identity is
    // taken (so a bad path fails as the connection says), or none.
    Pool(std::string path, Open open, std::unique_ptr<C> first = nullptr)
        : m_path(std::move(path))
        , m_open(std::move(open))
        , m_identity(sqlite_file::identify(m_path))
    {
        if (first)
            m_idle.push_back(std::move(first));
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    const std::string &path() const { return m_path; }
    // Deleted, replaced or truncated under the server: writing on would give
    // 200s for links that no restart finds.
    void checkFile() const { sqlite_file::check(m_path, m_identity); }

    // A connection for the length of one call.
    class Lease
    {
    public:
        explicit Lease(Pool &pool)
            : m_pool(pool)
        {
            pool.checkFile();
            {
                std::lock_guard lock(pool.m_mutex);
                if (!pool.m_idle.empty()) {
                    m_connection = std::move(pool.m_idle.back());
                    pool.m_idle.pop_back();
                }
            }
            if (!m_connection)
                m_connection = pool.m_open();
        }
        ~Lease()
        {
            std::lock_guard lock(m_pool.m_mutex);
            m_pool.m_idle.push_back(std::move(m_connection));
        }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;

        C *operator->() { return m_connection.get(); }
        C &operator*() { return *m_connection; }

    private:
        Pool &m_pool;
        std::unique_ptr<C> m_connection;
    };

private:
    std::string m_path;
    Open m_open;
    sqlite_file::FileIdentity m_identity;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<C>> m_idle;
};

// Parameter n in the text of a statement.
inline std::string marker(int n)
{
    // Appended rather than `"?" + to_string(n)`, which GCC 12's -Wrestrict
    // wrongly flags in optimised builds.
    std::string text = "?";
    text += std::to_string(n);
    return text;
}

// The first row of a statement, read by read(Statement), when there is one.
template <typename Read> auto firstRow(Statement &s, Read &&read) -> std::optional<decltype(read(s))>
{
    if (!s.step())
        return std::nullopt;
    return read(s);
}

// Every row of a statement, each read by read(Statement).
template <typename Read> auto allRows(Statement &s, Read &&read) -> std::vector<decltype(read(s))>
{
    std::vector<decltype(read(s))> rows;
    while (s.step())
        rows.push_back(read(s));
    return rows;
}

// BEGIN IMMEDIATE; rolls back unless committed.
class Transaction
{
public:
    // BEGIN and COMMIT are statements prepared once like the others, not
    // parsed again for every transaction.
    explicit Transaction(Connection &c)
        : m_c(c)
    {
        m_c.statement(std::string("BEGIN IMMEDIATE")).step();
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
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit()
    {
        m_c.statement(std::string("COMMIT")).step();
        m_done = true;
    }

private:
    Connection &m_c;
    bool m_done = false;
};

} // namespace vessaro::server::sqlite
