#include "store/postgres/postgres_store.h"

#include "store/migrations.h"
#include "store/postgres/pg_connection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <ctime>
#include <numeric>
#include <stdexcept>
#include <tuple>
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
    StatementCount
};

// Every statement that takes input binds it as a parameter.
constexpr pg::PreparedStatement kStatements[StatementCount] = {
    { "insert_link",
        "INSERT INTO links (code, key_id, url_hash, long_url, created) VALUES ($1, $2, $3, $4, $5) "
        "ON CONFLICT DO NOTHING" },
    { "find_link_by_url", "SELECT code FROM links WHERE key_id = $1 AND url_hash = $2" },
    { "resolve", "SELECT long_url FROM links WHERE code = $1 AND state = 0" },
    { "link_of_key",
        "SELECT code, key_id, long_url, created, visits, last_visit FROM links WHERE key_id = $1 AND code = "
        "$2" },
    { "add_visits",
        "UPDATE links SET visits = visits + $2, last_visit = GREATEST(last_visit, $3) WHERE code = $1" },
    { "add_daily_visits",
        "INSERT INTO visits_daily (code, day, visits) VALUES ($1, $2, $3) "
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
    { "ping", "SELECT 1" },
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
        // Same order in every instance, so two flushes cannot deadlock.
        std::vector<const VisitDelta *> sorted;
        for (const auto &visit : visits)
            sorted.push_back(&visit);
        std::sort(sorted.begin(), sorted.end(), [](auto *a, auto *b) { return a->code < b->code; });
        run([&](Lease &db) {
            db->exec("BEGIN");
            for (const VisitDelta *visit : sorted) {
                if (affectedOne(
                        db->exec(kStatements[AddVisits],
                              Params().text(visit->code).integer(visit->count).integer(visit->last_visit))
                            .get()))
                    db->exec(kStatements[AddDailyVisits],
                        Params().text(visit->code).integer(visit->last_visit / 86400).integer(visit->count));
            }
            db->exec("COMMIT");
        });
    }

    bool healthy() override
    {
        try {
            run([&](Lease &db) { db->exec(kStatements[Ping]); });
            return true;
        } catch (const std::exception &) {
            return false;
        }
    }

    KeyRecord addKey(std::string_view digest, std::string_view last_two, std::string_view label) override
    {
        return run([&](Lease &db) {
            Result rows = db->exec(
                kStatements[AddKey], Params().text(digest).text(last_two).text(label).integer(now()));
            return keyRecord(rows.get(), 0);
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
        return run([&](Lease &db) {
            return affectedOne(db->exec(kStatements[RevokeKey], Params().integer(id).integer(now())).get());
        });
    }

    bool setKeyRate(
        std::int64_t id, std::optional<double> rate_per_second, std::optional<double> burst) override
    {
        return run([&](Lease &db) {
            return affectedOne(
                db->exec(kStatements[SetKeyRate], Params().integer(id).real(rate_per_second).real(burst))
                    .get());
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
        } catch (const pg::StaleConnection &) {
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
            const auto inserted = db->pipeline(kStatements[InsertLink], inserts);
            std::vector<std::size_t> existing;
            for (std::size_t i = 0; i < pending.size(); ++i)
                if (!affectedOne(inserted[i].get()))
                    existing.push_back(pending[i]);

            std::vector<Params> lookups;
            for (std::size_t index : existing)
                lookups.push_back(
                    std::move(Params().integer(items[index].key_id).bytes(items[index].url_hash)));
            const auto found = db->pipeline(kStatements[FindLinkByUrl], lookups);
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

    pg::Pool m_pool;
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
