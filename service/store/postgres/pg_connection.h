#pragma once

// A small layer over libpq for the PostgreSQL store: connections that turn
// failures into the store's exceptions, parameters, pipelined batches, a pool,
// and reading values out of results. It knows no table of ours.

#include "store/store.h"

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessaro::server::pg {

struct ResultDeleter
{
    void operator()(PGresult *result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// A failure that a new transaction may not meet again (deadlock, serialization).
class TransactionConflict : public StoreUnavailable
{
public:
    using StoreUnavailable::StoreUnavailable;
};

// The first statement on a connection taken from the pool failed because the
// connection had died while idle (e.g. the server restarted): nothing was done,
// so the operation may start again on a new connection.
class StaleConnection : public StoreUnavailable
{
public:
    using StoreUnavailable::StoreUnavailable;
};

// A COMMIT whose outcome is not known: the connection broke before its answer
// came, or the server stopped waiting for its standby (the transaction is then
// committed on the primary alone, and a failover may lose it). Never retried
// on the spot: the client tries again later, when the store's lookup finds
// what did commit.
class CommitOutcomeUnknown : public StoreUnavailable
{
public:
    using StoreUnavailable::StoreUnavailable;
};

// A statement prepared on each connection at its first use. Identified by its
// address: give each one static storage.
struct PreparedStatement
{
    const char *name;
    const char *sql;
};

// A statement whose text is built at run time (see link_queries.h): it owns
// its name and text, and stays where it was made, as a PreparedStatement must.
struct BuiltStatement
{
    BuiltStatement(std::string n, std::string s)
        : name(std::move(n))
        , sql(std::move(s))
        , statement { name.c_str(), sql.c_str() }
    {
    }
    BuiltStatement(const BuiltStatement &) = delete;
    BuiltStatement &operator=(const BuiltStatement &) = delete;

    std::string name;
    std::string sql;
    PreparedStatement statement;
};

// Parameter n in the text of a statement.
inline std::string marker(int n)
{
    // Appended rather than `"$" + to_string(n)`, which GCC 12's -Wrestrict
    // wrongly flags in optimised builds.
    std::string text = "$";
    text += std::to_string(n);
    return text;
}

// Parameters of one statement. Values are copied, so temporaries may be passed.
class Params
{
public:
    Params &text(std::string_view value) { return add(std::string(value), 0); }
    Params &bytes(std::string_view value) { return add(std::string(value), 1); }
    Params &integer(std::int64_t value) { return add(std::to_string(value), 0); }
    Params &real(std::optional<double> value);
    Params &null()
    {
        m_values.emplace_back();
        m_formats.push_back(0);
        return *this;
    }

    int count() const { return static_cast<int>(m_values.size()); }
    // Pointers into m_values: valid while this object lives and is not added to.
    void fill(std::vector<const char *> &values, std::vector<int> &lengths) const;
    const int *formats() const { return m_formats.data(); }

private:
    Params &add(std::string value, int format)
    {
        m_values.emplace_back(std::move(value));
        m_formats.push_back(format);
        return *this;
    }

    std::deque<std::optional<std::string>> m_values;
    std::vector<int> m_formats;
};

// libpq's message without its trailing line break.
std::string trimmed(const char *message);

// How long a statement may run, and wait for a lock, before the server
// cancels it (milliseconds; 0: no limit). A request waits no longer than this
// for a table another session has locked: it gets 503 instead.
struct Deadlines
{
    int statement_ms = 0;
    int lock_ms = 0;
};

class Connection
{
public:
    explicit Connection(const std::string &conninfo, Deadlines deadlines = {});
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool broken() const { return PQstatus(m_conn) != CONNECTION_OK; }
    bool idle() const { return PQtransactionStatus(m_conn) == PQTRANS_IDLE; }
    // Marks the start of one operation: a failure of its first statement on a
    // dead connection may be retried.
    void beginOperation() { m_fresh = true; }

    // A statement without input (fixed text only).
    Result exec(const char *sql) { return check(PQexec(m_conn, sql)); }

    // Ends the open transaction with COMMIT; CommitOutcomeUnknown when it may
    // or may not have committed.
    void commit();

    Result exec(const PreparedStatement &statement, const Params &params = {});
    // Unprepared: planned for these values, as a search whose best plan
    // depends on them needs (a generic plan cannot tell a rare pattern).
    Result execPlanned(const std::string &sql, const Params &params);

    // Runs one statement once per parameter set, sent together (libpq's pipeline
    // mode): one round trip instead of one per row. The server still runs them
    // one after another, in the order given. Throws as exec() does for the first
    // that failed.
    std::vector<Result> pipeline(const PreparedStatement &statement, const std::vector<Params> &sets);

    // Reads what the server sent unasked; true when a notification (LISTEN) came.
    bool notified();

    // For the rest of the session (0: no limit).
    void setDeadlines(Deadlines deadlines);

    // A connection left in a state the pool cannot trust is closed on release.
    bool unusable() const { return m_unusable || broken(); }

private:
    // Prepares the statement unless this connection already has.
    void prepare(const PreparedStatement &statement, int parameters);
    Result check(PGresult *raw);

    PGconn *m_conn = nullptr;
    std::vector<const PreparedStatement *> m_prepared;
    bool m_fresh = false;
    bool m_unusable = false;
    // Warnings the server sent since commit() began.
    int m_warnings = 0;
    std::vector<const char *> m_values;
    std::vector<int> m_lengths;
};

class Pool
{
public:
    explicit Pool(std::string conninfo, Deadlines deadlines = {})
        : m_conninfo(std::move(conninfo))
        , m_deadlines(deadlines)
    {
    }
    Deadlines deadlines() const { return m_deadlines; }

    std::unique_ptr<Connection> acquire();
    void release(std::unique_ptr<Connection> connection);

private:
    std::string m_conninfo;
    Deadlines m_deadlines;
    std::mutex m_mutex;
    std::condition_variable m_available;
    std::vector<std::unique_ptr<Connection>> m_idle;
    int m_open = 0;
};

// One connection for the length of one operation.
class Lease
{
public:
    explicit Lease(Pool &pool)
        : m_pool(pool)
        , m_connection(pool.acquire())
    {
        m_connection->beginOperation();
    }
    ~Lease() { m_pool.release(std::move(m_connection)); }
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;

    Connection *operator->() { return m_connection.get(); }
    Connection &operator*() { return *m_connection; }

private:
    Pool &m_pool;
    std::unique_ptr<Connection> m_connection;
};

std::string_view value(const PGresult *result, int row, int column);
std::int64_t integerValue(const PGresult *result, int row, int column);
std::optional<std::int64_t> optionalInteger(const PGresult *result, int row, int column);
std::optional<double> optionalReal(const PGresult *result, int row, int column);
// True when the command changed exactly one row.
bool affectedOne(const PGresult *result);

// One row of a result, as the shared row readers read it (link_queries.h,
// admin_queries.h).
struct ResultRow
{
    const PGresult *result = nullptr;
    int row = 0;
    std::string text(int col) const { return std::string(value(result, row, col)); }
    std::int64_t integer(int col) const { return integerValue(result, row, col); }
    std::optional<std::int64_t> optInteger(int col) const { return optionalInteger(result, row, col); }
    std::optional<double> optReal(int col) const { return optionalReal(result, row, col); }
};

// The first row of a result, read by read(ResultRow), when there is one.
template <typename Read>
auto firstRow(const Result &result, Read &&read) -> std::optional<decltype(read(ResultRow {}))>
{
    if (PQntuples(result.get()) == 0)
        return std::nullopt;
    return read(ResultRow { result.get(), 0 });
}

// Every row of a result, each read by read(ResultRow).
template <typename Read>
auto allRows(const Result &result, Read &&read) -> std::vector<decltype(read(ResultRow {}))>
{
    std::vector<decltype(read(ResultRow {}))> rows;
    for (int row = 0; row < PQntuples(result.get()); ++row)
        rows.push_back(read(ResultRow { result.get(), row }));
    return rows;
}

} // namespace vessaro::server::pg
