/*
 * Opens a SQLite connection with fixed durability settings and keeps its prepared statements for
 * reuse until the destructor. Both statement() overloads compile through prepare() on first use,
 * then lend the same handle again, one by slot number, the other by text. Failures after opening
 * go through fail(), which picks the exception type from the result code.
 */
#include "store/sqlite/sqlite_connection.h"

#include <algorithm>
#include <stdexcept>

namespace vessaro::server::sqlite {

namespace {

bool mayMendOnRetry(int rc)
{
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT, 517, masks to 5,
    // SQLITE_BUSY.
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

} // namespace

void fail(int rc, sqlite3 *db, const char *what)
{
    std::string message
        = std::string("SQLite ") + what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    if (mayMendOnRetry(rc))
        throw StoreUnavailable(message);
    throw std::runtime_error(message);
}

Connection::Connection(const std::string &path, const std::optional<SqliteTuning> &tuning)
{
    // SQLite's own file access: its durability is proven by its test suites. A file
    // layer of ours once wrote a rolled-back transaction's WAL frames over
    // frames committed since, and lost confirmed links.
    const int rc = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = std::string("SQLite cannot open the database: ") + sqlite3_errstr(rc);
        // SQLite usually hands back a handle even when opening fails, and it must still be closed;
        // closing null does nothing.
        sqlite3_close(m_db);
        throw StoreUnavailable(message);
    }
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA foreign_keys=ON");
    if (tuning) {
        // Reads through the map cost no system call per page; the page cache
        // then holds mostly the pages writes change.
        exec(("PRAGMA mmap_size=" + std::to_string(tuning->mmap_bytes)).c_str());
        // A negative cache_size counts KiB, not pages: 8388608 bytes give -8192, and anything
        // under 1024 bytes gives -1.
        exec(("PRAGMA cache_size=-" + std::to_string(std::max<std::size_t>(tuning->cache_bytes / 1024, 1)))
                 .c_str());
    }
}

Connection::~Connection()
{
    // Statements go first: sqlite3_close refuses with SQLITE_BUSY while one is unfinalized.
    for (sqlite3_stmt *stmt : m_slots)
        sqlite3_finalize(stmt);
    for (auto &[sql, stmt] : m_built)
        sqlite3_finalize(stmt);
    sqlite3_close(m_db);
}

void Connection::exec(const char *sql)
{
    char *error = nullptr;
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        sqlite3_free(error);
        fail(rc, m_db, "exec");
    }
}

sqlite3_stmt *Connection::prepare(const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    const int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK)
        fail(rc, m_db, "prepare");
    return stmt;
}

Statement Connection::statement(std::size_t slot, const char *sql)
{
    // Slots may come in any order: asking first for slot 5 makes six entries, five of them null.
    // Later calls ignore sql, so a slot must keep one text.
    if (slot >= m_slots.size())
        m_slots.resize(slot + 1, nullptr);
    if (!m_slots[slot])
        m_slots[slot] = prepare(sql);
    return Statement(m_db, m_slots[slot]);
}

Statement Connection::statement(const std::string &sql)
{
    auto it = m_built.find(sql);
    if (it == m_built.end())
        it = m_built.emplace(sql, prepare(sql.c_str())).first;
    return Statement(m_db, it->second);
}

} // namespace vessaro::server::sqlite
