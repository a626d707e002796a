#include "store/postgres/postgres_store.h"

#include "store/change_counter.h"
#include "store/host_key.h"
#include "store/migrations.h"
#include "store/postgres/pg_connection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vessaro::server {
namespace {

using pg::affectedOne;
using pg::integerValue;
using pg::Lease;
using pg::optionalInteger;
using pg::optionalReal;
using pg::Params;
using pg::Result;
using pg::value;

// text as a JSON string.
std::string jsonString(std::string_view text)
{
    std::string json = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
            json += escaped;
        } else {
            json += c;
        }
    }
    return json + '"';
}

// Whole-transaction tries after a deadlock or a serialization failure (a lost
// connection is tried once more); shortening is idempotent per key and URL, so a
// retry gives the same codes.
constexpr int kBatchAttempts = 4;
// Rows sent in one pipeline: bounded, so that neither side's socket buffer can
// fill while the other waits.
constexpr std::size_t kPipelineRows = 64;
// Key of the session-level advisory lock that serialises migrations between instances.
constexpr const char *kMigrationLockSql = "SELECT pg_advisory_lock(7658601829)";
constexpr const char *kMigrationUnlockSql = "SELECT pg_advisory_unlock(7658601829)";

// A request's store calls: a table locked by another session (a long ALTER, a
// LOCK TABLE) gets the request a 503 after this long instead of holding it.
constexpr pg::Deadlines kRequestDeadlines { 5000, 3000 };
// /healthz asks on a connection of its own, and answers within a second.
constexpr pg::Deadlines kHealthDeadlines { 700, 500 };

enum Statement {
    InsertLink,
    FindLinkByUrl,
    Resolve,
    LinkOfKey,
    AddVisits,
    AddDailyVisits,
    AddKey,
    FindKey,
    ListKeys,
    RevokeKey,
    SetKeyRate,
    Ping,
    CountChange,
    ListDigests,
    SetDigest,
    StatementCount
};

// Every statement that takes input binds it as a parameter.
constexpr pg::PreparedStatement kStatements[StatementCount] = {
    { "insert_link",
        "INSERT INTO links (code, key_id, url_hash, long_url, created, host_reversed) "
        "VALUES ($1, $2, $3, $4, $5, $6) "
        "ON CONFLICT DO NOTHING RETURNING code" },
    { "find_link_by_url", "SELECT code, state FROM links WHERE key_id = $1 AND url_hash = $2" },
    { "resolve", "SELECT long_url FROM links WHERE code = $1 AND state = 0" },
    { "link_of_key",
        "SELECT l.code, l.key_id, l.long_url, l.created, COALESCE(v.visits, 0), v.last_visit FROM links l "
        "LEFT JOIN visit_counts v ON v.code = l.code WHERE l.key_id = $1 AND l.code = $2" },
    // $1: an array of visitBatchJson(), one statement for all of it, rows
    // taken in code order; codes no link has are passed over.
    { "add_visits",
        "INSERT INTO visit_counts (code, visits, last_visit) "
        "SELECT v.e->>0, (v.e->>1)::bigint, (v.e->>2)::bigint FROM json_array_elements($1::json) AS v(e) "
        "WHERE EXISTS (SELECT 1 FROM links WHERE links.code = v.e->>0) ORDER BY 1 "
        "ON CONFLICT (code) DO UPDATE SET visits = visit_counts.visits + excluded.visits, "
        "last_visit = GREATEST(visit_counts.last_visit, excluded.last_visit)" },
    // After the counts: the codes that have a link are in visit_counts now.
    { "add_daily_visits",
        "INSERT INTO visits_daily (code, day, visits) "
        "SELECT v.e->>0, (v.e->>2)::bigint / 86400, (v.e->>1)::bigint FROM json_array_elements($1::json) AS "
        "v(e) "
        "WHERE EXISTS (SELECT 1 FROM visit_counts c WHERE c.code = v.e->>0) ORDER BY 1 "
        "ON CONFLICT (code, day) DO UPDATE SET visits = visits_daily.visits + excluded.visits" },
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
    // The table every request reads: unhealthy while another session locks it.
    { "ping", "SELECT 1 FROM links LIMIT 1" },
    { "count_change", change_counter::kPostgresCount },
    { "list_digests", "SELECT id, digest FROM api_keys" },
    { "set_digest", "UPDATE api_keys SET digest = $2 WHERE id = $1" },
};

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

std::int64_t now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

class PostgresStore final : public Store
{
public:
    explicit PostgresStore(std::string conninfo)
        : m_conninfo(conninfo)
        , m_pool(std::move(conninfo), kRequestDeadlines)
    {
        // Reach the server once now, so a wrong address fails at start.
        Lease lease(m_pool);
    }

    void migrate(const DigestRewrap &rewrap) override
    {
        run([&](Lease &db) {
            // A migration may rewrite a large table, and wait for another
            // instance's: no request deadline here.
            db->setDeadlines({});
            // A session-level lock: released when this connection ends, even on a crash.
            db->exec(kMigrationLockSql);
            try {
                db->exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
                const int current = recordedVersion(db);
                refuseNewerSchema(current);
                for (const Migration &step : migrations()) {
                    if (step.version <= current)
                        continue;
                    db->exec("BEGIN");
                    if (step.reads_host_keys)
                        collectHostKeys(db);
                    db->exec(std::string(step.postgres).c_str());
                    if (step.rewraps_key_digests)
                        rewrapDigests(db, rewrap);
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
        if (items.empty())
            return {};
        const std::int64_t created = now();
        return committing([&] {
            for (int attempt = 1;; ++attempt) {
                try {
                    Lease db(m_pool);
                    db->exec("BEGIN");
                    auto lookup = [&](const std::vector<const ShortenItem *> &rows) {
                        std::vector<std::optional<std::string>> found;
                        for (const Result &rowsFound :
                            inChunks(db, kStatements[FindLinkByUrl], rows.size(), [&](std::size_t i) {
                                return Params().integer(rows[i]->key_id).bytes(rows[i]->url_hash);
                            })) {
                            // An empty code: taken down (see Store::shortenBatch).
                            if (PQntuples(rowsFound.get()) > 0)
                                found.emplace_back(integerValue(rowsFound.get(), 0, 1) == 0
                                        ? std::string(value(rowsFound.get(), 0, 0))
                                        : std::string());
                            else
                                found.emplace_back();
                        }
                        return found;
                    };
                    auto insert = [&](const std::vector<const ShortenItem *> &rows,
                                      const std::vector<std::string> &drawn) {
                        std::vector<bool> inserted;
                        for (const Result &row :
                            inChunks(db, kStatements[InsertLink], rows.size(), [&](std::size_t i) {
                                return Params()
                                    .text(drawn[i])
                                    .integer(rows[i]->key_id)
                                    .bytes(rows[i]->url_hash)
                                    .text(rows[i]->long_url)
                                    .integer(created)
                                    .text(reversedHostKeyOfUrl(rows[i]->long_url));
                            }))
                            inserted.push_back(PQntuples(row.get()) == 1);
                        return inserted;
                    };
                    auto result = shortenByOneShape(items, codes, lookup, insert);
                    db->exec("COMMIT");
                    return result;
                } catch (const pg::TransactionConflict &) {
                    if (attempt == kBatchAttempts)
                        throw;
                } catch (const StoreUnavailable &) {
                    // Once more on a new connection. Safe: rows this batch committed
                    // before a lost COMMIT answer are found again and give the same codes.
                    if (attempt >= 2)
                        throw;
                }
            }
        });
    }

    std::optional<std::string> resolve(std::string_view code) override
    {
        return run([&](Lease &db) -> std::optional<std::string> {
            Result rows = db->exec(kStatements[Resolve], Params().text(code));
            if (PQntuples(rows.get()) == 0)
                return std::nullopt;
            return std::string(value(rows.get(), 0, 0));
        });
    }

    std::optional<Link> link(std::int64_t key_id, std::string_view code) override
    {
        return run([&](Lease &db) -> std::optional<Link> {
            Result rows = db->exec(kStatements[LinkOfKey], Params().integer(key_id).text(code));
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
        const std::vector<std::string> arrays = visitBatchJson(visits);
        committing([&] {
            run([&](Lease &db) {
                db->exec("BEGIN");
                // All the counts, then all the days, each in code order.
                for (const std::string &array : arrays)
                    db->exec(kStatements[AddVisits], Params().text(array));
                for (const std::string &array : arrays)
                    db->exec(kStatements[AddDailyVisits], Params().text(array));
                db->exec("COMMIT");
            });
            return 0;
        });
    }

    bool healthy() override
    {
        if (m_commitFailed)
            return false;
        // Not from the pool, whose connections may all wait on a lock.
        std::lock_guard lock(m_healthMutex);
        try {
            if (!m_health || m_health->broken())
                m_health = std::make_unique<pg::Connection>(m_conninfo, kHealthDeadlines);
            m_health->exec(kStatements[Ping]);
            return true;
        } catch (const std::exception &) {
            m_health.reset();
            return false;
        }
    }

    KeyRecord addKey(std::string_view digest, std::string_view last_two, std::string_view label) override
    {
        return committing([&] {
            return run([&](Lease &db) {
                db->exec("BEGIN");
                Result rows = db->exec(
                    kStatements[AddKey], Params().text(digest).text(last_two).text(label).integer(now()));
                KeyRecord key = keyRecord(rows.get(), 0);
                db->exec(kStatements[CountChange]);
                db->exec("COMMIT");
                return key;
            });
        });
    }

    std::optional<KeyRecord> findKey(std::string_view digest) override
    {
        return run([&](Lease &db) -> std::optional<KeyRecord> {
            Result rows = db->exec(kStatements[FindKey], Params().text(digest));
            if (PQntuples(rows.get()) == 0)
                return std::nullopt;
            return keyRecord(rows.get(), 0);
        });
    }

    std::vector<KeyRecord> listKeys() override
    {
        return run([&](Lease &db) {
            Result rows = db->exec(kStatements[ListKeys]);
            std::vector<KeyRecord> keys;
            for (int row = 0; row < PQntuples(rows.get()); ++row)
                keys.push_back(keyRecord(rows.get(), row));
            return keys;
        });
    }

    bool revokeKey(std::int64_t id) override
    {
        return changeKey(kStatements[RevokeKey], Params().integer(id).integer(now()));
    }

    bool setKeyRate(
        std::int64_t id, std::optional<double> rate_per_second, std::optional<double> burst) override
    {
        return changeKey(kStatements[SetKeyRate], Params().integer(id).real(rate_per_second).real(burst));
    }

    std::uint64_t changesVersion() override
    {
        std::lock_guard lock(m_listenMutex);
        try {
            if (!m_listener || m_listener->broken()) {
                m_listener.reset();
                auto listener = std::make_unique<pg::Connection>(m_conninfo);
                listener->exec((std::string("LISTEN ") + change_counter::kPostgresChannel).c_str());
                m_listener = std::move(listener);
                // What was announced while no one listened is lost: count it as a change.
                ++m_changesVersion;
            }
            if (m_listener->notified())
                ++m_changesVersion;
        } catch (...) {
            m_listener.reset();
            throw;
        }
        return m_changesVersion;
    }

private:
    // Runs one operation on a pooled connection; once more on a new connection
    // when the pooled one had died while idle.
    template <typename Operation> std::invoke_result_t<Operation &, Lease &> run(Operation &&operation)
    {
        try {
            Lease db(m_pool);
            return operation(db);
        } catch (const pg::StaleConnection &) {
            Lease db(m_pool);
            return operation(db);
        }
    }

    // A write; its failure is remembered (healthy() says so) until one succeeds.
    template <typename Write> auto committing(Write &&write) -> decltype(write())
    {
        try {
            auto result = write();
            m_commitFailed = false;
            return result;
        } catch (...) {
            m_commitFailed = true;
            throw;
        }
    }

    // One change of one key, announced to every instance at its commit.
    bool changeKey(const pg::PreparedStatement &statement, const Params &params)
    {
        return committing([&] {
            return run([&](Lease &db) {
                db->exec("BEGIN");
                const bool found = affectedOne(db->exec(statement, params).get());
                if (found)
                    db->exec(kStatements[CountChange]);
                db->exec("COMMIT");
                return found;
            });
        });
    }

    // Runs the statement once per row, pipelined in bounded chunks.
    template <typename MakeParams>
    static std::vector<Result> inChunks(
        Lease &db, const pg::PreparedStatement &statement, std::size_t rows, MakeParams &&make)
    {
        std::vector<Result> results;
        for (std::size_t start = 0; start < rows; start += kPipelineRows) {
            std::vector<Params> sets;
            for (std::size_t i = start; i < std::min(rows, start + kPipelineRows); ++i)
                sets.push_back(make(i));
            for (Result &result : db->pipeline(statement, sets))
                results.push_back(std::move(result));
        }
        return results;
    }

    static void rewrapDigests(Lease &db, const DigestRewrap &rewrap)
    {
        Result keys = db->exec(kStatements[ListDigests]);
        if (PQntuples(keys.get()) > 0 && !rewrap)
            throw std::runtime_error("the keys' digests can be rewrapped only with the key secret");
        for (int row = 0; row < PQntuples(keys.get()); ++row)
            db->exec(kStatements[SetDigest],
                Params().integer(integerValue(keys.get(), row, 0)).text(rewrap(value(keys.get(), row, 1))));
    }

    // The temporary table host_keys (code, reversed) a migration step reads,
    // gone at its commit: the keys are computed here, a page of links at a time.
    static void collectHostKeys(Lease &db)
    {
        db->exec("CREATE TEMPORARY TABLE host_keys (code TEXT PRIMARY KEY, reversed TEXT NOT NULL) ON COMMIT "
                 "DROP");
        static const pg::PreparedStatement page { "migrate_host_keys_page",
            "SELECT code, long_url FROM links WHERE code > $1 ORDER BY code LIMIT 10000" };
        static const pg::PreparedStatement keep { "migrate_host_keys_keep",
            "INSERT INTO host_keys (code, reversed) SELECT e->>0, e->>1 FROM json_array_elements($1::json) "
            "AS e" };
        std::string after;
        for (;;) {
            Result rows = db->exec(page, Params().text(after));
            const int count = PQntuples(rows.get());
            if (count == 0)
                break;
            std::string batch = "[";
            for (int row = 0; row < count; ++row) {
                batch += row ? ",[" : "[";
                batch += jsonString(value(rows.get(), row, 0)) + ","
                    + jsonString(reversedHostKeyOfUrl(value(rows.get(), row, 1))) + "]";
            }
            db->exec(keep, Params().text(batch + "]"));
            after = value(rows.get(), count - 1, 0);
        }
        db->exec("ANALYZE host_keys");
    }

    static int recordedVersion(Lease &db)
    {
        Result rows = db->exec("SELECT COALESCE(MAX(version), 0) FROM schema_version");
        return static_cast<int>(integerValue(rows.get(), 0, 0));
    }

    void unlockMigrations(Lease &db)
    {
        try {
            if (!db->idle())
                db->exec("ROLLBACK");
            db->exec(kMigrationUnlockSql);
            db->setDeadlines(m_pool.deadlines());
        } catch (const std::exception &) {
            // A broken connection is closed on release, which frees the lock too.
        }
    }

    std::string m_conninfo;
    pg::Pool m_pool;
    std::atomic<bool> m_commitFailed { false };
    std::mutex m_healthMutex;
    std::unique_ptr<pg::Connection> m_health;
    std::mutex m_listenMutex;
    std::unique_ptr<pg::Connection> m_listener;
    std::uint64_t m_changesVersion = 0;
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
