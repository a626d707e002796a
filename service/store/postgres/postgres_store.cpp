#include "store/postgres/postgres_store.h"

#include "store/change_counter.h"
#include "store/host_key.h"
#include "store/link_queries.h"
#include "store/migrations.h"
#include "store/postgres/pg_audit.h"
#include "store/postgres/pg_connection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vessaro::server {
namespace {

using pg::affectedOne;
using pg::integerValue;
using pg::Lease;
using pg::Params;
using pg::Result;
using pg::ResultRow;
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
// How long the link cache is trusted once the connection that hears changes is
// lost: longer than a failover takes (about 30 s with pg_auto_failover's
// defaults), short enough that an instance cut off from the database alone
// soon stops answering from memory.
constexpr std::chrono::seconds kListenerGrace { 60 };
constexpr std::chrono::milliseconds kListenRetry { 250 };

using enum link_sql::SharedStatement;

// This engine's own statements, after the shared ones (link_queries.h).
enum OwnStatement {
    AddVisits = link_sql::kSharedCount,
    AddDailyVisits,
    AddReferrers,
    AddCountries,
    AddRobots,
    Ping,
    CountChange,
    StatementCount
};

// Every statement that takes input binds it as a parameter. By OwnStatement,
// less kSharedCount.
constexpr pg::PreparedStatement kOwnStatements[StatementCount - link_sql::kSharedCount] = {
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
    // $1: an array of visitSourceJson() [code, day, host, visits]; $2: the
    // hosts kept by name per link and day. A host not kept yet takes a free
    // place, the busiest of the batch first; without one it counts as '*'.
    // Two instances adding a day's first hosts at once may keep a few more.
    { "add_referrers",
        "WITH b AS (SELECT v.e->>0 AS code, (v.e->>1)::bigint AS day, v.e->>2 AS host, (v.e->>3)::bigint AS "
        "visits FROM json_array_elements($1::json) AS v(e) WHERE EXISTS (SELECT 1 FROM links WHERE "
        "links.code = v.e->>0)), "
        "fresh AS (SELECT code, day, host, ROW_NUMBER() OVER (PARTITION BY code, day ORDER BY visits DESC, "
        "host) AS place FROM b WHERE host NOT IN ('', '*') AND NOT EXISTS (SELECT 1 FROM visit_referrers r "
        "WHERE r.code = b.code AND r.day = b.day AND r.host = b.host)), "
        "named AS (SELECT code, day, COUNT(*) AS n FROM visit_referrers WHERE host NOT IN ('', '*') "
        "AND (code, day) IN (SELECT code, day FROM b) GROUP BY code, day) "
        "INSERT INTO visit_referrers (code, day, host, visits) "
        "SELECT b.code, b.day, CASE WHEN f.place IS NOT NULL AND f.place + COALESCE(n.n, 0) > $2::bigint "
        "THEN '*' ELSE b.host END, SUM(b.visits) FROM b "
        "LEFT JOIN fresh f ON f.code = b.code AND f.day = b.day AND f.host = b.host "
        "LEFT JOIN named n ON n.code = b.code AND n.day = b.day GROUP BY 1, 2, 3 ORDER BY 1, 2, 3 "
        "ON CONFLICT (code, day, host) DO UPDATE SET visits = visit_referrers.visits + excluded.visits" },
    { "add_countries",
        "INSERT INTO visit_countries (code, day, country, visits) "
        "SELECT v.e->>0, (v.e->>1)::bigint, v.e->>2, (v.e->>3)::bigint FROM json_array_elements($1::json) AS "
        "v(e) WHERE EXISTS (SELECT 1 FROM links WHERE links.code = v.e->>0) ORDER BY 1, 2, 3 "
        "ON CONFLICT (code, day, country) DO UPDATE SET visits = visit_countries.visits + excluded.visits" },
    { "add_robots",
        "INSERT INTO visit_robots (code, day, visits) "
        "SELECT v.e->>0, (v.e->>1)::bigint, (v.e->>3)::bigint FROM json_array_elements($1::json) AS v(e) "
        "WHERE EXISTS (SELECT 1 FROM links WHERE links.code = v.e->>0) ORDER BY 1, 2 "
        "ON CONFLICT (code, day) DO UPDATE SET visits = visit_robots.visits + excluded.visits" },
    // The table every request reads: unhealthy while another session locks it.
    { "ping", "SELECT 1 FROM links LIMIT 1" },
    { "count_change", change_counter::kPostgresCount },
};

// A statement by id, shared or own. The shared ones are built once and stay
// where they are, as a PreparedStatement must.
const pg::PreparedStatement &prepared(int id)
{
    if (id >= link_sql::kSharedCount)
        return kOwnStatements[id - link_sql::kSharedCount];
    static const std::vector<std::unique_ptr<pg::BuiltStatement>> shared = [] {
        const auto texts = link_sql::sharedTexts(pg::marker);
        std::vector<std::unique_ptr<pg::BuiltStatement>> all;
        for (int n = 0; n < link_sql::kSharedCount; ++n)
            all.push_back(std::make_unique<pg::BuiltStatement>(
                link_sql::kSharedStatements[n].name, texts[std::size_t(n)]));
        return all;
    }();
    return shared[std::size_t(id)]->statement;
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
        {
            Lease lease(m_pool);
        }
        m_listening = std::thread([this] { keepListening(); });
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
                db->exec(kCreateSchemaVersion);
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
                    db->commit();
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

    std::vector<std::string> shortenBatch(
        const std::vector<ShortenItem> &items, CodeSource &codes, const Actor *by) override
    {
        if (items.empty())
            return {};
        const std::int64_t created = now();
        return m_commits([&] {
            for (int attempt = 1;; ++attempt) {
                try {
                    Lease db(m_pool);
                    db->exec("BEGIN");
                    std::vector<std::pair<std::string, const ShortenItem *>> made;
                    auto lookup = [&](const std::vector<const ShortenItem *> &rows) {
                        std::vector<std::optional<std::string>> found;
                        for (const Result &rowsFound :
                            inChunks(db, prepared(FindLinkByUrl), rows.size(), [&](std::size_t i) {
                                return Params().integer(rows[i]->key_id).bytes(rows[i]->url_hash);
                            })) {
                            found.push_back(
                                pg::firstRow(rowsFound, link_sql::existingCodeFromRow<ResultRow>));
                        }
                        return found;
                    };
                    auto insert = [&](const std::vector<const ShortenItem *> &rows,
                                      const std::vector<std::string> &drawn) {
                        std::vector<bool> inserted;
                        for (const Result &row :
                            inChunks(db, prepared(InsertLink), rows.size(), [&](std::size_t i) {
                                return Params()
                                    .text(drawn[i])
                                    .integer(rows[i]->key_id)
                                    .bytes(rows[i]->url_hash)
                                    .text(rows[i]->long_url)
                                    .integer(created)
                                    .text(reversedHostKeyOfUrl(rows[i]->long_url));
                            })) {
                            inserted.push_back(PQntuples(row.get()) == 1);
                            if (inserted.back())
                                made.emplace_back(drawn[inserted.size() - 1], rows[inserted.size() - 1]);
                        }
                        return inserted;
                    };
                    auto result = shortenByOneShape(items, codes, lookup, insert);
                    // In the links' transaction: the link is made with its record or not at all.
                    if (by) {
                        for (const auto &[code, item] : made)
                            pg::recordAudit(*db, *by, { kAuditLinkAdd, code, linkDetail(item->long_url) });
                    }
                    db->commit();
                    return result;
                } catch (const pg::TransactionConflict &) {
                    if (attempt == kBatchAttempts)
                        throw;
                } catch (const pg::CommitOutcomeUnknown &) {
                    // Not tried again here: a new connection may find this
                    // batch's rows on a primary about to be lost (committed
                    // there alone) and confirm them. The clients get 503 and
                    // try again; by then the lookup finds what did commit.
                    throw;
                } catch (const StoreUnavailable &) {
                    // Once more on a new connection: nothing was committed.
                    if (attempt >= 2)
                        throw;
                }
            }
        });
    }

    std::optional<std::string> resolve(std::string_view code) override
    {
        return run([&](Lease &db) -> std::optional<std::string> {
            return pg::firstRow(db->exec(prepared(Resolve), Params().text(code)),
                [](const ResultRow &r) { return r.text(0); });
        });
    }

    OwnLinkResult addOwnLink(const OwnLinkItem &item, CodeSource &codes, const Actor *by) override
    {
        const std::int64_t created = now();
        const std::string hostKey = reversedHostKeyOfUrl(item.long_url);
        const auto optional = [](Params &params, const std::optional<std::int64_t> &value) -> Params & {
            return value ? params.integer(*value) : params.null();
        };
        return m_commits([&] {
            return run([&](Lease &db) {
                db->exec("BEGIN");
                auto insert = [&](const std::string &code, LinkKind kind) {
                    Params params;
                    params.text(code).integer(item.key_id).bytes(item.url_hash).text(item.long_url);
                    params.integer(created).text(hostKey).integer(std::int64_t(kind));
                    optional(optional(params, item.expires), item.max_visits);
                    return PQntuples(db->exec(prepared(InsertOwnLink), params).get()) == 1;
                };
                auto existing = [&](const std::string &code) {
                    return pg::firstRow(
                        db->exec(prepared(LinkByCode), Params().text(code)), [](const ResultRow &r) {
                            return std::pair { r.text(0), r.integer(1) };
                        });
                };
                OwnLinkResult result = ownLinkByOneShape(item, codes, insert, existing);
                // In the link's transaction; a link handed back was not made now.
                if (by && result.outcome == OwnLinkOutcome::Made)
                    pg::recordAudit(*db, *by,
                        { kAuditLinkAdd, result.code,
                            linkDetail(item.long_url, item.expires, item.max_visits) });
                db->exec("COMMIT");
                return result;
            });
        });
    }

    std::optional<EndingLink> endingLink(std::string_view code) override
    {
        return run([&](Lease &db) -> std::optional<EndingLink> {
            return pg::firstRow(db->exec(prepared(EndingLinkOfCode), Params().text(code)),
                link_sql::endingLinkFromRow<ResultRow>);
        });
    }

    std::optional<Link> link(std::int64_t key_id, std::string_view code) override
    {
        return run([&](Lease &db) -> std::optional<Link> {
            return pg::firstRow(db->exec(prepared(LinkOfKey), Params().integer(key_id).text(code)),
                link_sql::linkFromRow<ResultRow>);
        });
    }

    void addVisits(const std::vector<VisitDelta> &visits) override { addVisitsAndSources(visits, {}); }

    void addVisitsAndSources(const std::vector<VisitDelta> &visits, const VisitSources &sources) override
    {
        if (visits.empty() && sources.rows.empty())
            return;
        const std::vector<std::string> arrays = visitBatchJson(visits);
        const std::vector<std::string> referrers = visitSourceJson(sources, VisitSourceKind::Referrer);
        const std::vector<std::string> countries = visitSourceJson(sources, VisitSourceKind::Country);
        const std::vector<std::string> robots = visitSourceJson(sources, VisitSourceKind::Robots);
        m_commits([&] {
            run([&](Lease &db) {
                db->exec("BEGIN");
                // All the counts, then all the days, each in code order.
                for (const std::string &array : arrays)
                    db->exec(prepared(AddVisits), Params().text(array));
                for (const std::string &array : arrays)
                    db->exec(prepared(AddDailyVisits), Params().text(array));
                for (const std::string &array : referrers) {
                    db->exec(prepared(AddReferrers),
                        Params().text(array).integer(std::int64_t(sources.referrers_kept)));
                }
                for (const std::string &array : countries)
                    db->exec(prepared(AddCountries), Params().text(array));
                for (const std::string &array : robots)
                    db->exec(prepared(AddRobots), Params().text(array));
                db->commit();
            });
            return 0;
        });
    }

    bool healthy() override
    {
        if (m_commits.lastFailed())
            return false;
        // Not from the pool, whose connections may all wait on a lock.
        std::lock_guard lock(m_healthMutex);
        try {
            if (!m_health || m_health->broken())
                m_health = std::make_unique<pg::Connection>(m_conninfo, kHealthDeadlines);
            m_health->exec(prepared(Ping));
            return true;
        } catch (const std::exception &) {
            m_health.reset();
            return false;
        }
    }

    KeyRecord addKey(
        std::string_view digest, std::string_view last_two, std::string_view label, const Actor *by) override
    {
        return m_commits([&] {
            return run([&](Lease &db) {
                db->exec("BEGIN");
                Result rows = db->exec(
                    prepared(AddKey), Params().text(digest).text(last_two).text(label).integer(now()));
                KeyRecord key = link_sql::keyFromRow(ResultRow { rows.get(), 0 });
                if (by)
                    pg::recordAudit(*db, *by, { kAuditKeyAdd, keyObject(key.id, key.label), "" });
                db->exec(prepared(CountChange));
                db->commit();
                return key;
            });
        });
    }

    std::optional<KeyRecord> findKey(std::string_view digest) override
    {
        return run([&](Lease &db) -> std::optional<KeyRecord> {
            return pg::firstRow(
                db->exec(prepared(FindKey), Params().text(digest)), link_sql::keyFromRow<ResultRow>);
        });
    }

    std::vector<KeyRecord> listKeys() override
    {
        return run([&](Lease &db) {
            return pg::allRows(db->exec(prepared(ListKeys)), link_sql::keyFromRow<ResultRow>);
        });
    }

    bool revokeKey(std::int64_t id, const Actor *by) override
    {
        return changeKey(
            prepared(RevokeKey), Params().integer(id).integer(now()), id, by, { kAuditKeyRevoke, "", "" });
    }

    bool setKeyRate(std::int64_t id, std::optional<double> rate_per_second, std::optional<double> burst,
        const Actor *by) override
    {
        return changeKey(prepared(SetKeyRate), Params().integer(id).real(rate_per_second).real(burst), id, by,
            { kAuditKeyRate, "", rateDetail(rate_per_second, burst) });
    }

    std::uint64_t changesVersion() override
    {
        std::unique_lock lock(m_listenMutex);
        if (!m_everListened) {
            // The first time on the caller's thread: a server out of reach is
            // said at once.
            m_listener = listen();
            m_everListened = true;
            ++m_changesVersion;
        }
        if (m_listener) {
            try {
                if (m_listener->notified())
                    ++m_changesVersion;
                return m_changesVersion;
            } catch (const std::exception &) {
                m_listener.reset();
                m_listenerLost = std::chrono::steady_clock::now();
                m_listenerWanted.notify_one();
            }
        }
        // Listening again is the listening thread's work, never a request's.
        // Meanwhile the last version holds for a while: during a failover or a
        // restart no change commits anywhere, and one announced just before the
        // loss is counted when the listener is back.
        if (std::chrono::steady_clock::now() - m_listenerLost < kListenerGrace)
            return m_changesVersion;
        throw StoreUnavailable(
            "PostgreSQL: no connection hears changes since " + std::to_string(kListenerGrace.count()) + " s");
    }

    ~PostgresStore() override
    {
        {
            std::lock_guard lock(m_listenMutex);
            m_stopping = true;
            m_listenerWanted.notify_one();
        }
        m_listening.join();
    }

private:
    std::unique_ptr<pg::Connection> listen()
    {
        auto listener = std::make_unique<pg::Connection>(m_conninfo);
        listener->exec((std::string("LISTEN ") + change_counter::kPostgresChannel).c_str());
        return listener;
    }

    // Re-establishes a lost listener (on the new primary after a failover),
    // trying again every kListenRetry until it is back or the store goes.
    void keepListening()
    {
        std::unique_lock lock(m_listenMutex);
        for (;;) {
            m_listenerWanted.wait(lock, [&] { return m_stopping || (m_everListened && !m_listener); });
            if (m_stopping)
                return;
            lock.unlock();
            std::unique_ptr<pg::Connection> listener;
            try {
                listener = listen();
            } catch (const std::exception &) {
            }
            lock.lock();
            if (listener) {
                m_listener = std::move(listener);
                // What was announced while no one listened is lost: count it as a change.
                ++m_changesVersion;
            } else {
                m_listenerWanted.wait_for(lock, kListenRetry, [&] { return m_stopping; });
            }
        }
    }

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

    // One change of key id, announced to every instance at its commit; with
    // by, recorded as what, the key named by its label.
    bool changeKey(const pg::PreparedStatement &statement, const Params &params, std::int64_t id,
        const Actor *by, AuditNote what)
    {
        return m_commits([&] {
            return run([&](Lease &db) {
                db->exec("BEGIN");
                const bool found = affectedOne(db->exec(statement, params).get());
                if (found && by) {
                    what.object = keyObject(id, pg::keyLabel(*db, false, id));
                    pg::recordAudit(*db, *by, what);
                }
                if (found)
                    db->exec(prepared(CountChange));
                db->commit();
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
        Result keys = db->exec(prepared(ListDigests));
        requireRewrap(PQntuples(keys.get()) > 0, bool(rewrap));
        for (int row = 0; row < PQntuples(keys.get()); ++row)
            db->exec(prepared(SetDigest),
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
        Result rows = db->exec(kReadSchemaVersion);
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
    CommitRecord m_commits;
    std::mutex m_healthMutex;
    std::unique_ptr<pg::Connection> m_health;
    std::mutex m_listenMutex;
    std::condition_variable m_listenerWanted;
    std::unique_ptr<pg::Connection> m_listener;
    bool m_everListened = false;
    bool m_stopping = false;
    std::chrono::steady_clock::time_point m_listenerLost;
    std::uint64_t m_changesVersion = 0;
    std::thread m_listening;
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
