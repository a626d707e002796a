/*
 * Measures how fast SQLite and PostgreSQL take link rows when called directly, without the server
 * in between. Both classes first have the server create the schema and key 1, then prepare one
 * INSERT and run it in a loop of transactions, returning rows per second. Rows come from rawRow,
 * fed by a counter that each object keeps across calls, so repeated measurements on one object do
 * not collide in the unique columns. The PostgreSQL side sends a transaction's rows through
 * libpq's pipeline mode. The free functions at the end derive and reach databases of the cluster
 * named by the environment.
 */
#include "raw_databases.h"

#include "link_databases.h"
#include "shared.h"

#include "store/host_key.h"

#include <stdexcept>
#include <vector>

namespace vessaro::bench {

namespace {

// A row as the server writes one: a code spread over all codes, 32 bytes of
// URL digest as different as SHA-256's, a long URL like the shortens', now.
struct RawRow
{
    std::string code;
    // Raw bytes that may include zeros, so the length is passed as 32 when binding instead of
    // being found from a terminator.
    std::string hash;
    std::string url;
    std::string host; // the reversed host key the server keeps beside the URL
};

// The INSERT's parameters: code, URL and host key as text, the digest as 32 bytes.
constexpr int kLengths[] = { 0, 32, 0, 0 };
// 1 marks a parameter as binary and 0 as text. libpq ignores the length of a text parameter, which
// is why those entries can be 0.
constexpr int kFormats[] = { 0, 1, 0, 0 };

// Distinct n give distinct codes and digest seeds. Row 0 takes the code of link 50,000,000. The
// host key is worked out before the URL is moved into the result; afterwards the string could no
// longer be read.
RawRow rawRow(std::uint64_t n)
{
    std::string url = "http://raw.example/r/" + std::to_string(n) + "/?q=" + std::to_string(n);
    std::string host = server::reversedHostKeyOfUrl(url);
    return { linkCode(50'000'000 + n), urlDigest(n ^ 0x5DEECE66DULL), std::move(url), std::move(host) };
}

} // namespace

RawSqlite::RawSqlite(const std::string &name)
{
    const auto path = (g_folder / name).string();
    keyOf(sqliteDatabase(path)); // the schema, and key 1
    if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK)
        throw std::runtime_error("cannot open " + path);
    // The server's settings.
    exec("PRAGMA journal_mode=WAL");
    // In WAL mode, FULL syncs the log at each commit. That sync is a large part of what the
    // baseline measures, so a weaker setting would make the two sides incomparable.
    exec("PRAGMA synchronous=FULL");
    // SQLite keeps this setting per connection, so it has to be given here even though the server
    // made the database.
    exec("PRAGMA foreign_keys=ON");
    sqlite3_prepare_v2(m_db,
        "INSERT INTO links (code, key_id, url_hash, long_url, created, host_reversed) "
        "VALUES (?, 1, ?, ?, unixepoch(), ?)",
        -1, &m_insert, nullptr);
}

RawSqlite::~RawSqlite()
{
    // The statement must go first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(m_insert);
    sqlite3_close(m_db);
}

// The condition is tested between transactions, so the last one is completed even past the limit.
// A total of 100 with 32 rows per transaction runs 4 of them and inserts 128 rows. The rate counts
// those 128 over the full time.
double RawSqlite::rowsPerSecond(int rows, int total)
{
    const auto start = Clock::now();
    int done = 0;
    while (total ? done < total : secondsSince(start) < g_counts.rawSeconds) {
        exec("BEGIN");
        for (int i = 0; i < rows; ++i) {
            const RawRow row = rawRow(m_next++);
            sqlite3_bind_text(m_insert, 1, row.code.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(m_insert, 2, row.hash.data(), 32, SQLITE_TRANSIENT);
            sqlite3_bind_text(m_insert, 3, row.url.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(m_insert, 4, row.host.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(m_insert) != SQLITE_DONE)
                throw std::runtime_error(sqlite3_errmsg(m_db));
            // The statement has to be reset before new values can be bound to it for the next row.
            sqlite3_reset(m_insert);
        }
        exec("COMMIT");
        done += rows;
    }
    return done / secondsSince(start);
}

void RawSqlite::exec(const std::string &sql)
{
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(m_db));
}

// The connection is opened before keyOf runs, so the database must already exist on the cluster,
// though it may be empty.
RawPostgres::RawPostgres(const std::string &uri)
    : m_conn(PQconnectdb(uri.c_str()))
{
    if (PQstatus(m_conn) != CONNECTION_OK)
        throw std::runtime_error(PQerrorMessage(m_conn));
    keyOf(uri); // the schema, and key 1
    // COMMIT then waits until the log is flushed, which makes the commits durable ones.
    exec("SET synchronous_commit = on");
    PQclear(PQprepare(m_conn, "insert",
        "INSERT INTO links (code, key_id, url_hash, long_url, created, host_reversed) VALUES ($1, 1, $2, $3, "
        "extract(epoch from now())::bigint, $4)",
        4, nullptr));
}

RawPostgres::~RawPostgres()
{
    PQfinish(m_conn);
}

double RawPostgres::rowsPerSecond(int rows)
{
    const auto start = Clock::now();
    int done = 0;
    while (secondsSince(start) < g_counts.rawSeconds) {
        // A single row needs no BEGIN: outside a transaction block PostgreSQL commits the
        // statement by itself.
        if (rows == 1) {
            insertOne();
        } else {
            exec("BEGIN");
            insertPipelined(rows);
            exec("COMMIT");
        }
        done += rows;
    }
    return done / secondsSince(start);
}

void RawPostgres::insertOne()
{
    const RawRow row = rawRow(m_next++);
    const char *values[] = { row.code.c_str(), row.hash.data(), row.url.c_str(), row.host.c_str() };
    PGresult *result = PQexecPrepared(m_conn, "insert", 4, values, kLengths, kFormats, 0);
    // The status is read before PQclear frees the result; the error text belongs to the connection
    // and can still be read afterwards.
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!ok)
        throw std::runtime_error(PQerrorMessage(m_conn));
}

// Runs between the caller's BEGIN and COMMIT. Those go through PQexec, which pipeline mode does
// not allow, so the mode is entered after BEGIN and must be left before COMMIT.
void RawPostgres::insertPipelined(int rows)
{
    std::vector<RawRow> batch;
    for (int i = 0; i < rows; ++i)
        batch.push_back(rawRow(m_next++));
    if (PQenterPipelineMode(m_conn) != 1)
        throw std::runtime_error(PQerrorMessage(m_conn));
    for (const RawRow &row : batch) {
        const char *values[] = { row.code.c_str(), row.hash.data(), row.url.c_str(), row.host.c_str() };
        if (PQsendQueryPrepared(m_conn, "insert", 4, values, kLengths, kFormats, 0) != 1)
            throw std::runtime_error(PQerrorMessage(m_conn));
    }
    // Marks the end of the batch and flushes what is queued; the sync result it produces is what
    // ends the loop below.
    if (PQpipelineSync(m_conn) != 1)
        throw std::runtime_error(PQerrorMessage(m_conn));
    // Each INSERT's result, each followed by a null, then the sync's; two
    // nulls in a row mean the connection is lost.
    int inserted = 0;
    // For 2 rows the calls return OK, null, OK, null, sync. The flag is cleared by each real
    // result, so single nulls pass, and the loop ends with inserted at 2.
    bool afterNull = false;
    for (;;) {
        PGresult *result = PQgetResult(m_conn);
        if (!result) {
            if (afterNull)
                throw std::runtime_error(PQerrorMessage(m_conn));
            afterNull = true;
            continue;
        }
        afterNull = false;
        const ExecStatusType status = PQresultStatus(result);
        PQclear(result);
        if (status == PGRES_PIPELINE_SYNC)
            break;
        if (status != PGRES_COMMAND_OK)
            throw std::runtime_error(PQerrorMessage(m_conn));
        ++inserted;
    }
    // Leaving pipeline mode fails while results are still unread, so it doubles as a check that
    // the batch was fully consumed.
    if (inserted != rows || PQexitPipelineMode(m_conn) != 1)
        throw std::runtime_error(
            "a pipelined batch did not complete: " + std::string(PQerrorMessage(m_conn)));
}

void RawPostgres::exec(const std::string &sql)
{
    PGresult *result = PQexec(m_conn, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
    if (!ok)
        throw std::runtime_error(PQerrorMessage(m_conn));
}

// A variable that is set but empty counts as unset.
const char *postgresUri()
{
    const char *uri = std::getenv("VESSARO_TEST_POSTGRES");
    return uri && *uri ? uri : nullptr;
}

// Replaces what follows the last slash: a URI ending in /main becomes one ending in /name for that
// argument. postgresUri() must not be null here, and the URI needs the slash before its database
// name.
std::string postgresDatabase(const std::string &name)
{
    std::string uri = postgresUri();
    return uri.substr(0, uri.rfind('/') + 1) + name;
}

void postgresExec(const std::string &sql)
{
    PGconn *conn = PQconnectdb(postgresUri());
    PGresult *result = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    // Copied before PQfinish, which frees the message with the connection. A failed connection
    // also ends up here: PQexec then returns null, whose status is an error.
    const std::string error = PQerrorMessage(conn);
    PQfinish(conn);
    if (!ok)
        throw std::runtime_error(error);
}

} // namespace vessaro::bench
