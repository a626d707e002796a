#pragma once

// One SQLite connection with its statements prepared once, as the store and
// the admin store both use it: the same settings, the same errors.

#include "store/sqlite/sqlite_store.h"

#include <sqlite3.h>

#include <cstdint>
#include <map>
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

// BEGIN IMMEDIATE; rolls back unless committed.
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
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit()
    {
        m_c.exec("COMMIT");
        m_done = true;
    }

private:
    Connection &m_c;
    bool m_done = false;
};

} // namespace vessaro::server::sqlite
