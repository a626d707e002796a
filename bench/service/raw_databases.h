#pragma once

// The raw database baselines of the shorten and cli parts: rows per second of
// one-row commits, or of transactions of several rows, straight through
// SQLite's and libpq's own APIs. The rows go into the schema the server makes
// (every table and index a link has), as the server's rows would: random
// codes and digests, not keys in order.

#include <libpq-fe.h>
#include <sqlite3.h>

#include <string>

namespace vessaro::bench {

class RawSqlite
{
public:
    // A new database in the run's folder, with the server's settings.
    explicit RawSqlite(const std::string &name);
    ~RawSqlite();
    RawSqlite(const RawSqlite &) = delete;
    RawSqlite &operator=(const RawSqlite &) = delete;

    // Rows per second of transactions of `rows` rows, for g_counts.rawSeconds
    // or, when total is given, until total rows are in.
    double rowsPerSecond(int rows, int total = 0);

private:
    void exec(const std::string &sql);
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_insert = nullptr;
    int m_next = 0;
};

class RawPostgres
{
public:
    // A database of the cluster, made empty; the server's settings.
    explicit RawPostgres(const std::string &uri);
    ~RawPostgres();
    RawPostgres(const RawPostgres &) = delete;
    RawPostgres &operator=(const RawPostgres &) = delete;

    // Rows per second of one-row commits (rows 1) or of transactions of
    // `rows` rows, for g_counts.rawSeconds.
    double rowsPerSecond(int rows);

private:
    // One row, committed on its own: one round trip.
    void insertOne();
    // The rows' INSERTs in one pipeline (libpq's pipeline mode, as the
    // server's own layer sends a batch): one round trip for all, so the
    // transaction takes three with its BEGIN and COMMIT, where waiting for
    // each INSERT's reply would take 34.
    void insertPipelined(int rows);
    void exec(const std::string &sql);
    PGconn *m_conn;
    int m_next = 0;
};

// The cluster of VESSARO_TEST_POSTGRES, or nullptr.
const char *postgresUri();
// The URI of another database of that cluster.
std::string postgresDatabase(const std::string &name);
// One statement on the cluster's own database (CREATE DATABASE ...).
void postgresExec(const std::string &sql);

} // namespace vessaro::bench
