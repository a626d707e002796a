#include "store/postgres/pg_connection.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vessaro::server::pg {
namespace {

// Connections kept open at most; callers beyond that wait for one to come back.
constexpr int kPoolSize = 8;

void rollback(Connection &connection)
{
    try {
        connection.exec("ROLLBACK");
    } catch (const std::exception &) {
        // Closed by the caller when it is still not idle.
    }
}

} // namespace

Params &Params::real(std::optional<double> value)
{
    if (!value)
        return null();
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, *value).ptr;
    return add(std::string(buffer, end), 0);
}

void Params::fill(std::vector<const char *> &values, std::vector<int> &lengths) const
{
    values.clear();
    lengths.clear();
    for (const auto &value : m_values) {
        values.push_back(value ? value->data() : nullptr);
        lengths.push_back(value ? static_cast<int>(value->size()) : 0);
    }
}

std::string trimmed(const char *message)
{
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

Connection::Connection(const std::string &conninfo, Deadlines deadlines)
{
    // A default connect timeout, so an address that drops packets cannot hold a
    // request for minutes; one given in conninfo (expanded after it) wins. The
    // same for a server whose machine is gone after the connection was made:
    // keepalives find it idle, the user timeout while data waits for an ACK
    // (the time a query runs is no part of it).
    const char *keywords[] = { "connect_timeout", "keepalives_idle", "keepalives_interval",
        "keepalives_count", "tcp_user_timeout", "dbname", nullptr };
    const char *values[] = { "5", "10", "3", "3", "20000", conninfo.c_str(), nullptr };
    m_conn = PQconnectdbParams(keywords, values, 1);
    if (!m_conn)
        throw StoreUnavailable("PostgreSQL: out of memory while connecting");
    if (PQstatus(m_conn) != CONNECTION_OK) {
        std::string message = "cannot connect to PostgreSQL: " + trimmed(PQerrorMessage(m_conn));
        PQfinish(m_conn);
        throw StoreUnavailable(message);
    }
    // Notices ("already exists, skipping") are expected and would only clutter
    // standard error; warnings are counted for commit().
    PQsetNoticeReceiver(
        m_conn,
        [](void *self, const PGresult *notice) {
            const char *severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
            if (severity && std::strcmp(severity, "WARNING") == 0)
                ++static_cast<Connection *>(self)->m_warnings;
        },
        this);
    // Every commit waits for its WAL flush, whatever the server's default.
    try {
        exec("SET synchronous_commit = on");
        if (deadlines.statement_ms > 0 || deadlines.lock_ms > 0)
            setDeadlines(deadlines);
    } catch (...) {
        PQfinish(m_conn);
        throw;
    }
}

void Connection::commit()
{
    m_warnings = 0;
    try {
        exec("COMMIT");
    } catch (const StoreUnavailable &error) {
        if (broken())
            throw CommitOutcomeUnknown(std::string(error.what()) + " (during COMMIT)");
        throw;
    }
    // A COMMIT warns of nothing but a wait for synchronous replication that
    // was cancelled (its deadline, a shutdown): committed here, perhaps on no
    // standby.
    if (m_warnings > 0)
        throw CommitOutcomeUnknown("PostgreSQL committed without a standby's confirmation");
}

void Connection::setDeadlines(Deadlines deadlines)
{
    exec(("SET statement_timeout = " + std::to_string(deadlines.statement_ms)).c_str());
    exec(("SET lock_timeout = " + std::to_string(deadlines.lock_ms)).c_str());
}

Connection::~Connection()
{
    PQfinish(m_conn);
}

void Connection::prepare(const PreparedStatement &statement, int parameters)
{
    // Prepared on first use: the tables must exist, which they do only after migrate().
    if (std::find(m_prepared.begin(), m_prepared.end(), &statement) != m_prepared.end())
        return;
    check(PQprepare(m_conn, statement.name, statement.sql, parameters, nullptr));
    m_prepared.push_back(&statement);
}

Result Connection::exec(const PreparedStatement &statement, const Params &params)
{
    prepare(statement, params.count());
    params.fill(m_values, m_lengths);
    return check(PQexecPrepared(
        m_conn, statement.name, params.count(), m_values.data(), m_lengths.data(), params.formats(), 0));
}

Result Connection::execPlanned(const std::string &sql, const Params &params)
{
    params.fill(m_values, m_lengths);
    return check(PQexecParams(m_conn, sql.c_str(), params.count(), nullptr, m_values.data(), m_lengths.data(),
        params.formats(), 0));
}

std::vector<Result> Connection::pipeline(const PreparedStatement &statement, const std::vector<Params> &sets)
{
    std::vector<Result> results;
    if (sets.empty())
        return results;
    prepare(statement, sets.front().count());
    if (!PQenterPipelineMode(m_conn))
        throw StoreUnavailable(
            "PostgreSQL: cannot send a pipelined batch: " + trimmed(PQerrorMessage(m_conn)));
    bool sent = true;
    for (const Params &params : sets) {
        params.fill(m_values, m_lengths);
        sent = PQsendQueryPrepared(m_conn, statement.name, params.count(), m_values.data(), m_lengths.data(),
                   params.formats(), 0)
            == 1;
        if (!sent)
            break;
    }
    sent = sent && PQpipelineSync(m_conn) == 1;
    // Every query's result, each followed by a null, then the sync's.
    bool complete = sent;
    bool afterNull = false;
    while (complete) {
        PGresult *raw = PQgetResult(m_conn);
        if (!raw) {
            // One null ends each query's results; two in a row means the stream is lost.
            complete = !afterNull && !broken();
            afterNull = true;
            continue;
        }
        afterNull = false;
        if (PQresultStatus(raw) == PGRES_PIPELINE_SYNC) {
            PQclear(raw);
            break;
        }
        results.emplace_back(raw);
    }
    if (!complete || !PQexitPipelineMode(m_conn) || results.size() != sets.size()) {
        m_unusable = true;
        throw StoreUnavailable(
            "PostgreSQL: a pipelined batch did not complete: " + trimmed(PQerrorMessage(m_conn)));
    }
    for (auto &result : results)
        result = check(result.release());
    return results;
}

bool Connection::notified()
{
    if (PQconsumeInput(m_conn) != 1)
        throw StoreUnavailable("PostgreSQL connection lost: " + trimmed(PQerrorMessage(m_conn)));
    bool any = false;
    while (PGnotify *notification = PQnotifies(m_conn)) {
        any = true;
        PQfreemem(notification);
    }
    return any;
}

Result Connection::check(PGresult *raw)
{
    Result result(raw);
    const bool fresh = std::exchange(m_fresh, false);
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return result;

    // The primary message only: the detail lines can quote row values (URLs, key digests).
    const char *primary = result ? PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string message = trimmed(primary);
    if (message.empty())
        message = trimmed(PQerrorMessage(m_conn));
    if (broken()) {
        if (fresh)
            throw StaleConnection("PostgreSQL connection lost: " + message);
        throw StoreUnavailable("PostgreSQL connection lost: " + message);
    }
    const char *field = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    const std::string state = field ? field : "";
    if (state == "40001" || state == "40P01")
        throw TransactionConflict("PostgreSQL: " + message);
    // Connection exceptions, insufficient resources (disk full, too many
    // connections), operator intervention (shutdown, cancel, a statement past
    // its deadline), a lock not had in time: a later try may work.
    if (state.starts_with("08") || state.starts_with("53") || state.starts_with("57") || state == "55P03")
        throw StoreUnavailable("PostgreSQL unavailable: " + message);
    throw std::runtime_error("PostgreSQL error " + state + ": " + message);
}

std::unique_ptr<Connection> Pool::acquire()
{
    std::unique_lock lock(m_mutex);
    m_available.wait(lock, [this] { return !m_idle.empty() || m_open < kPoolSize; });
    if (!m_idle.empty()) {
        auto connection = std::move(m_idle.back());
        m_idle.pop_back();
        return connection;
    }
    ++m_open;
    lock.unlock();
    try {
        return std::make_unique<Connection>(m_conninfo, m_deadlines);
    } catch (...) {
        lock.lock();
        --m_open;
        m_available.notify_one();
        throw;
    }
}

void Pool::release(std::unique_ptr<Connection> connection)
{
    // A transaction left open by a failure is rolled back; a connection that
    // cannot be brought back to idle is closed, and a new one opened on demand.
    if (!connection->unusable() && !connection->idle())
        rollback(*connection);
    std::lock_guard lock(m_mutex);
    if (connection->unusable() || !connection->idle()) {
        connection.reset();
        --m_open;
    } else {
        m_idle.push_back(std::move(connection));
    }
    m_available.notify_one();
}

std::string_view value(const PGresult *result, int row, int column)
{
    return { PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column)) };
}

std::int64_t integerValue(const PGresult *result, int row, int column)
{
    std::int64_t number = 0;
    auto text = value(result, row, column);
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
}

std::optional<std::int64_t> optionalInteger(const PGresult *result, int row, int column)
{
    if (PQgetisnull(result, row, column))
        return std::nullopt;
    return integerValue(result, row, column);
}

std::optional<double> optionalReal(const PGresult *result, int row, int column)
{
    if (PQgetisnull(result, row, column))
        return std::nullopt;
    double number = 0;
    auto text = value(result, row, column);
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
}

bool affectedOne(const PGresult *result)
{
    return std::strcmp(PQcmdTuples(const_cast<PGresult *>(result)), "1") == 0;
}

} // namespace vessaro::server::pg
