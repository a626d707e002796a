#include "store/postgres/postgres_store.h"

#include "store/migrations.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vessaro::server {
namespace {

// Connections kept open at most; callers beyond that wait for one to come back.
constexpr int kPoolSize = 8;
// Whole-transaction tries after a deadlock or a serialization failure (a lost
// connection is tried once more); shortening is idempotent per key and URL, so a
// retry gives the same codes.
constexpr int kBatchAttempts = 4;
// New codes tried for one item before giving up: with 62^7 codes, more than a
// couple of collisions in a row means the code source is broken.
constexpr int kCodeAttempts = 16;
// Rows sent in one pipeline: bounded, so that neither side's socket buffer can
// fill while the other waits.
constexpr std::size_t kPipelineRows = 64;
// Key of the session-level advisory lock that serialises migrations between instances.
constexpr const char *kMigrationLockSql = "SELECT pg_advisory_lock(7658601829)";
constexpr const char *kMigrationUnlockSql = "SELECT pg_advisory_unlock(7658601829)";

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

enum Statement {
    InsertLink,
    FindLinkByUrl,
    Resolve,
    LinkOfKey,
    AddVisits,
    AddKey,
    FindKey,
    ListKeys,
    RevokeKey,
    SetKeyRate,
    Ping,
    StatementCount
};

struct StatementText
{
    const char *name;
    const char *sql;
};

// Every statement that takes input binds it as a parameter.
constexpr StatementText kStatements[StatementCount] = {
    { "insert_link",
        "INSERT INTO links (code, key_id, url_hash, long_url, created) VALUES ($1, $2, $3, $4, $5) "
        "ON CONFLICT DO NOTHING" },
    { "find_link_by_url", "SELECT code FROM links WHERE key_id = $1 AND url_hash = $2" },
    { "resolve", "SELECT long_url FROM links WHERE code = $1" },
    { "link_of_key",
        "SELECT code, key_id, long_url, created, visits, last_visit FROM links WHERE key_id = $1 AND code = "
        "$2" },
    { "add_visits",
        "UPDATE links SET visits = visits + $2, last_visit = GREATEST(last_visit, $3) WHERE code = $1" },
    { "add_key",
        "INSERT INTO api_keys (digest, last_two, label, created) VALUES ($1, $2, $3, $4) "
        "RETURNING id, label, last_two, created, revoked, rate_per_second, burst" },
    { "find_key",
        "SELECT id, label, last_two, created, revoked, rate_per_second, burst FROM api_keys WHERE digest = "
        "$1" },
    { "list_keys",
        "SELECT id, label, last_two, created, revoked, rate_per_second, burst FROM api_keys ORDER BY id" },
    { "revoke_key", "UPDATE api_keys SET revoked = COALESCE(revoked, $2) WHERE id = $1" },
    { "set_key_rate", "UPDATE api_keys SET rate_per_second = $2, burst = $3 WHERE id = $1" },
    { "ping", "SELECT 1" },
};

// Parameters of one statement. Values are copied, so temporaries may be passed.
class Params
{
public:
    Params &text(std::string_view value) { return add(std::string(value), 0); }
    Params &bytes(std::string_view value) { return add(std::string(value), 1); }
    Params &integer(std::int64_t value) { return add(std::to_string(value), 0); }
    Params &real(std::optional<double> value)
    {
        if (!value)
            return null();
        char buffer[64];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, *value).ptr;
        return add(std::string(buffer, end), 0);
    }
    Params &null()
    {
        m_values.emplace_back();
        m_formats.push_back(0);
        return *this;
    }

    int count() const { return static_cast<int>(m_values.size()); }
    // Pointers into m_values: valid while this object lives and is not added to.
    void fill(std::vector<const char *> &values, std::vector<int> &lengths) const
    {
        values.clear();
        lengths.clear();
        for (const auto &value : m_values) {
            values.push_back(value ? value->data() : nullptr);
            lengths.push_back(value ? static_cast<int>(value->size()) : 0);
        }
    }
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

std::string trimmed(const char *message)
{
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

class Connection
{
public:
    explicit Connection(const std::string &conninfo)
    {
        // A default connect timeout, so an address that drops packets cannot hold a
        // request for minutes; one given in conninfo (expanded after it) wins.
        const char *keywords[] = { "connect_timeout", "dbname", nullptr };
        const char *values[] = { "5", conninfo.c_str(), nullptr };
        m_conn = PQconnectdbParams(keywords, values, 1);
        if (!m_conn)
            throw StoreUnavailable("PostgreSQL: out of memory while connecting");
        if (PQstatus(m_conn) != CONNECTION_OK) {
            std::string message = "cannot connect to PostgreSQL: " + trimmed(PQerrorMessage(m_conn));
            PQfinish(m_conn);
            throw StoreUnavailable(message);
        }
        // Notices ("already exists, skipping") are expected and would only clutter standard error.
        PQsetNoticeProcessor(
            m_conn, [](void *, const char *) {}, nullptr);
        // Every commit waits for its WAL flush, whatever the server's default.
        try {
            exec("SET synchronous_commit = on");
        } catch (...) {
            PQfinish(m_conn);
            throw;
        }
    }
    ~Connection() { PQfinish(m_conn); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool broken() const { return PQstatus(m_conn) != CONNECTION_OK; }
    bool idle() const { return PQtransactionStatus(m_conn) == PQTRANS_IDLE; }
    // Marks the start of one operation: a failure of its first statement on a
    // dead connection may be retried.
    void beginOperation() { m_fresh = true; }

    // A statement without input (fixed text only).
    Result exec(const char *sql) { return check(PQexec(m_conn, sql)); }

    Result exec(Statement statement, const Params &params = {})
    {
        const StatementText &text = kStatements[statement];
        // Prepared on first use: the tables must exist, which they do only after migrate().
        if (!m_prepared[statement]) {
            check(PQprepare(m_conn, text.name, text.sql, params.count(), nullptr));
            m_prepared[statement] = true;
        }
        params.fill(m_values, m_lengths);
        return check(PQexecPrepared(
            m_conn, text.name, params.count(), m_values.data(), m_lengths.data(), params.formats(), 0));
    }

    // Runs one statement once per parameter set, sent together (libpq's pipeline
    // mode): one round trip instead of one per row. The server still runs them
    // one after another, in the order given. Throws as exec() does for the first
    // that failed.
    std::vector<Result> pipeline(Statement statement, const std::vector<Params> &sets)
    {
        std::vector<Result> results;
        if (sets.empty())
            return results;
        const StatementText &text = kStatements[statement];
        if (!m_prepared[statement]) {
            check(PQprepare(m_conn, text.name, text.sql, sets.front().count(), nullptr));
            m_prepared[statement] = true;
        }
        if (!PQenterPipelineMode(m_conn))
            throw StoreUnavailable(
                "PostgreSQL: cannot send a pipelined batch: " + trimmed(PQerrorMessage(m_conn)));
        bool sent = true;
        for (const Params &params : sets) {
            params.fill(m_values, m_lengths);
            sent = PQsendQueryPrepared(m_conn, text.name, params.count(), m_values.data(), m_lengths.data(),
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

    // A connection left in a state the pool cannot trust is closed on release.
    bool unusable() const { return m_unusable || broken(); }

private:
    Result check(PGresult *raw)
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
        // connections), operator intervention (shutdown, cancel): a later try may work.
        if (state.starts_with("08") || state.starts_with("53") || state.starts_with("57"))
            throw StoreUnavailable("PostgreSQL unavailable: " + message);
        throw std::runtime_error("PostgreSQL error " + state + ": " + message);
    }

    PGconn *m_conn = nullptr;
    bool m_prepared[StatementCount] = {};
    bool m_fresh = false;
    bool m_unusable = false;
    std::vector<const char *> m_values;
    std::vector<int> m_lengths;
};

class Pool
{
public:
    explicit Pool(std::string conninfo)
        : m_conninfo(std::move(conninfo))
    {
    }

    std::unique_ptr<Connection> acquire()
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
            return std::make_unique<Connection>(m_conninfo);
        } catch (...) {
            lock.lock();
            --m_open;
            m_available.notify_one();
            throw;
        }
    }

    void release(std::unique_ptr<Connection> connection)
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

private:
    static void rollback(Connection &connection)
    {
        try {
            connection.exec("ROLLBACK");
        } catch (const std::exception &) {
            // Closed by the caller when it is still not idle.
        }
    }

    std::string m_conninfo;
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

private:
    Pool &m_pool;
    std::unique_ptr<Connection> m_connection;
};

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

// Columns: id, label, last_two, created, revoked, rate_per_second, burst.
KeyRecord keyRecord(const PGresult *result, int row)
{
    KeyRecord key;
    key.id = integerValue(result, row, 0);
    key.label = value(result, row, 1);
    key.last_two = value(result, row, 2);
    key.created = integerValue(result, row, 3);
    key.revoked = optionalInteger(result, row, 4);
    key.rate_per_second = optionalReal(result, row, 5);
    key.burst = optionalReal(result, row, 6);
    return key;
}

bool affectedOne(const PGresult *result)
{
    return std::strcmp(PQcmdTuples(const_cast<PGresult *>(result)), "1") == 0;
}

std::int64_t now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

class PostgresStore final : public Store
{
public:
    explicit PostgresStore(std::string conninfo)
        : m_pool(std::move(conninfo))
    {
        // Reach the server once now, so a wrong address fails at start.
        Lease lease(m_pool);
    }

    void migrate() override
    {
        run([&](Lease &db) {
            // A session-level lock: released when this connection ends, even on a crash.
            db->exec(kMigrationLockSql);
            try {
                db->exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
                const int current = recordedVersion(db);
                const int newest = migrations().back().version;
                if (current > newest)
                    throw std::runtime_error("the database's schema version " + std::to_string(current)
                        + " is newer than this program's " + std::to_string(newest));
                for (const Migration &step : migrations()) {
                    if (step.version <= current)
                        continue;
                    db->exec("BEGIN");
                    db->exec(std::string(step.postgres).c_str());
                    db->exec(
                        ("INSERT INTO schema_version (version) VALUES (" + std::to_string(step.version) + ")")
                            .c_str());
                    db->exec("COMMIT");
                }
            } catch (...) {
                unlockMigrations(db);
                throw;
            }
            unlockMigrations(db);
        });
    }

    int schemaVersion() override
    {
        return run([&](Lease &db) {
            Result exists = db->exec("SELECT to_regclass('schema_version') IS NOT NULL");
            if (value(exists.get(), 0, 0) != "t")
                return 0;
            return recordedVersion(db);
        });
    }

    std::vector<std::string> shortenBatch(const std::vector<ShortenItem> &items, CodeSource &codes) override
    {
        std::vector<std::string> result(items.size());
        if (items.empty())
            return result;
        // Rows are inserted in one global order (key, URL hash), so two instances
        // inserting overlapping batches wait for each other instead of deadlocking.
        std::vector<std::size_t> order(items.size());
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return std::tie(items[a].key_id, items[a].url_hash)
                < std::tie(items[b].key_id, items[b].url_hash);
        });
        const std::int64_t created = now();

        for (int attempt = 1;; ++attempt) {
            try {
                Lease db(m_pool);
                db->exec("BEGIN");
                for (std::size_t start = 0; start < order.size(); start += kPipelineRows) {
                    const std::size_t end = std::min(order.size(), start + kPipelineRows);
                    shortenRows(
                        db, items, { order.begin() + start, order.begin() + end }, created, codes, result);
                }
                db->exec("COMMIT");
                return result;
            } catch (const TransactionConflict &) {
                if (attempt == kBatchAttempts)
                    throw;
            } catch (const StoreUnavailable &) {
                // Once more on a new connection. Safe: rows this batch committed
                // before a lost COMMIT answer are found again and give the same codes.
                if (attempt >= 2)
                    throw;
            }
        }
    }

    std::optional<std::string> resolve(std::string_view code) override
    {
        return run([&](Lease &db) -> std::optional<std::string> {
            Result rows = db->exec(Resolve, Params().text(code));
            if (PQntuples(rows.get()) == 0)
                return std::nullopt;
            return std::string(value(rows.get(), 0, 0));
        });
    }

    std::optional<Link> link(std::int64_t key_id, std::string_view code) override
    {
        return run([&](Lease &db) -> std::optional<Link> {
            Result rows = db->exec(LinkOfKey, Params().integer(key_id).text(code));
            if (PQntuples(rows.get()) == 0)
                return std::nullopt;
            Link found;
            found.code = value(rows.get(), 0, 0);
            found.key_id = integerValue(rows.get(), 0, 1);
            found.long_url = value(rows.get(), 0, 2);
            found.created = integerValue(rows.get(), 0, 3);
            found.visits = integerValue(rows.get(), 0, 4);
            found.last_visit = optionalInteger(rows.get(), 0, 5);
            return found;
        });
    }

    void addVisits(const std::vector<VisitDelta> &visits) override
    {
        if (visits.empty())
            return;
        // Same order in every instance, so two flushes cannot deadlock.
        std::vector<const VisitDelta *> sorted;
        for (const auto &visit : visits)
            sorted.push_back(&visit);
        std::sort(sorted.begin(), sorted.end(), [](auto *a, auto *b) { return a->code < b->code; });
        run([&](Lease &db) {
            db->exec("BEGIN");
            for (const VisitDelta *visit : sorted)
                db->exec(
                    AddVisits, Params().text(visit->code).integer(visit->count).integer(visit->last_visit));
            db->exec("COMMIT");
        });
    }

    bool healthy() override
    {
        try {
            run([&](Lease &db) { db->exec(Ping); });
            return true;
        } catch (const std::exception &) {
            return false;
        }
    }

    KeyRecord addKey(std::string_view digest, std::string_view last_two, std::string_view label) override
    {
        return run([&](Lease &db) {
            Result rows = db->exec(AddKey, Params().text(digest).text(last_two).text(label).integer(now()));
            return keyRecord(rows.get(), 0);
        });
    }

    std::optional<KeyRecord> findKey(std::string_view digest) override
    {
        return run([&](Lease &db) -> std::optional<KeyRecord> {
            Result rows = db->exec(FindKey, Params().text(digest));
            if (PQntuples(rows.get()) == 0)
                return std::nullopt;
            return keyRecord(rows.get(), 0);
        });
    }

    std::vector<KeyRecord> listKeys() override
    {
        return run([&](Lease &db) {
            Result rows = db->exec(ListKeys);
            std::vector<KeyRecord> keys;
            for (int row = 0; row < PQntuples(rows.get()); ++row)
                keys.push_back(keyRecord(rows.get(), row));
            return keys;
        });
    }

    bool revokeKey(std::int64_t id) override
    {
        return run([&](Lease &db) {
            return affectedOne(db->exec(RevokeKey, Params().integer(id).integer(now())).get());
        });
    }

    bool setKeyRate(
        std::int64_t id, std::optional<double> rate_per_second, std::optional<double> burst) override
    {
        return run([&](Lease &db) {
            return affectedOne(
                db->exec(SetKeyRate, Params().integer(id).real(rate_per_second).real(burst)).get());
        });
    }

private:
    // Runs one operation on a pooled connection; once more on a new connection
    // when the pooled one had died while idle.
    template <typename Operation> std::invoke_result_t<Operation &, Lease &> run(Operation &&operation)
    {
        try {
            Lease db(m_pool);
            return operation(db);
        } catch (const StaleConnection &) {
            Lease db(m_pool);
            return operation(db);
        }
    }

    static int recordedVersion(Lease &db)
    {
        Result rows = db->exec("SELECT COALESCE(MAX(version), 0) FROM schema_version");
        return static_cast<int>(integerValue(rows.get(), 0, 0));
    }

    static void unlockMigrations(Lease &db)
    {
        try {
            if (!db->idle())
                db->exec("ROLLBACK");
            db->exec(kMigrationUnlockSql);
        } catch (const std::exception &) {
            // A broken connection is closed on release, which frees the lock too.
        }
    }

    // Inside the batch's transaction: for each row, the code its key already has
    // for the URL, or a new one. ON CONFLICT DO NOTHING covers both unique
    // constraints: when another transaction is inserting the same key and URL,
    // the insert waits for it, and the lookup then sees its committed row. A row
    // neither inserted nor found drew a code that another link has: it draws again.
    static void shortenRows(Lease &db, const std::vector<ShortenItem> &items,
        std::vector<std::size_t> pending, std::int64_t created, CodeSource &codes,
        std::vector<std::string> &result)
    {
        for (int attempt = 0; attempt < kCodeAttempts && !pending.empty(); ++attempt) {
            std::vector<Params> inserts;
            for (std::size_t index : pending) {
                result[index] = codes.next();
                const ShortenItem &item = items[index];
                inserts.push_back(std::move(Params()
                                                .text(result[index])
                                                .integer(item.key_id)
                                                .bytes(item.url_hash)
                                                .text(item.long_url)
                                                .integer(created)));
            }
            const auto inserted = db->pipeline(InsertLink, inserts);
            std::vector<std::size_t> existing;
            for (std::size_t i = 0; i < pending.size(); ++i)
                if (!affectedOne(inserted[i].get()))
                    existing.push_back(pending[i]);

            std::vector<Params> lookups;
            for (std::size_t index : existing)
                lookups.push_back(
                    std::move(Params().integer(items[index].key_id).bytes(items[index].url_hash)));
            const auto found = db->pipeline(FindLinkByUrl, lookups);
            pending.clear();
            for (std::size_t i = 0; i < existing.size(); ++i) {
                if (PQntuples(found[i].get()) > 0)
                    result[existing[i]] = value(found[i].get(), 0, 0);
                else
                    pending.push_back(existing[i]);
            }
        }
        if (!pending.empty())
            throw std::runtime_error("no free code after " + std::to_string(kCodeAttempts) + " tries");
    }

    Pool m_pool;
};

} // namespace

std::unique_ptr<Store> openPostgresStore(const std::string &conninfo)
{
    // libpq's own message may quote the string, password included: not passed on.
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), &error);
    PQfreemem(error);
    if (!options)
        throw std::invalid_argument("the PostgreSQL connection string is malformed "
                                    "(expected postgresql://USER@HOST:PORT/DATABASE or key=value pairs)");
    PQconninfoFree(options);
    return std::make_unique<PostgresStore>(conninfo);
}

} // namespace vessaro::server
