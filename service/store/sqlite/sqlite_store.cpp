#include "store/sqlite/sqlite_store.h"

#include "store/change_counter.h"
#include "store/host_key.h"
#include "store/link_queries.h"
#include "store/migrations.h"
#include "store/sqlite/change_hint.h"
#include "store/sqlite/sqlite_audit.h"
#include "store/sqlite/sqlite_connection.h"
#include "util/per_thread.h"
#include "util/private_folders.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

namespace vessaro::server {

namespace {

std::int64_t now()
{
    return std::int64_t(std::time(nullptr));
}

using sqlite::Statement;
using sqlite::Transaction;

using enum link_sql::SharedStatement;

// This engine's own statements, after the shared ones (link_queries.h).
enum StatementId {
    InsertLinkCounted = link_sql::kSharedCount,
    AddVisits,
    AddDailyVisits,
    AddReferrers,
    AddCountries,
    AddRobots,
    CountChange,
    Changes,
    DataVersion,
    Ping,
    SchemaVersion,
    RecordSchemaVersion,
    StatementCount
};

// Every statement that takes input binds it as a parameter. By StatementId,
// less kSharedCount.
constexpr const char *kOwnStatements[StatementCount - link_sql::kSharedCount] = {
    nullptr, // InsertLinkCounted: link_sql's text, see statementText()
    // ?1: an array of visitBatchJson(), one statement for all of it; codes
    // no link has are passed over.
    "INSERT INTO visit_counts (code, visits, last_visit) "
    "SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]'), json_extract(value, '$[2]') "
    "FROM json_each(?1) WHERE EXISTS (SELECT 1 FROM links WHERE links.code = json_extract(value, '$[0]')) "
    "ON CONFLICT (code) DO UPDATE SET visits = visits + excluded.visits, "
    "last_visit = MAX(COALESCE(last_visit, 0), excluded.last_visit)",
    // After the counts: the codes that have a link are in visit_counts now.
    "INSERT INTO visits_daily (code, day, visits) "
    "SELECT json_extract(value, '$[0]'), json_extract(value, '$[2]') / 86400, json_extract(value, '$[1]') "
    "FROM json_each(?1) WHERE EXISTS (SELECT 1 FROM visit_counts c WHERE c.code = json_extract(value, "
    "'$[0]')) "
    "ON CONFLICT (code, day) DO UPDATE SET visits = visits + excluded.visits",
    // ?1: an array of visitSourceJson() [code, day, host, visits]; ?2: the
    // hosts kept by name per link and day. A host not kept yet takes a free
    // place, the busiest of the batch first; without one it counts as '*'.
    "WITH b(code, day, host, visits) AS (SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]'), "
    "json_extract(value, '$[2]'), json_extract(value, '$[3]') FROM json_each(?1) "
    "WHERE EXISTS (SELECT 1 FROM links WHERE links.code = json_extract(value, '$[0]'))), "
    "fresh AS (SELECT code, day, host, ROW_NUMBER() OVER (PARTITION BY code, day ORDER BY visits DESC, host) "
    "AS place FROM b WHERE host NOT IN ('', '*') AND NOT EXISTS (SELECT 1 FROM visit_referrers r "
    "WHERE r.code = b.code AND r.day = b.day AND r.host = b.host)), "
    "named AS (SELECT code, day, COUNT(*) AS n FROM visit_referrers WHERE host NOT IN ('', '*') "
    "AND (code, day) IN (SELECT code, day FROM b) GROUP BY code, day) "
    "INSERT INTO visit_referrers (code, day, host, visits) "
    "SELECT b.code, b.day, CASE WHEN f.place IS NOT NULL AND f.place + COALESCE(n.n, 0) > ?2 THEN '*' "
    "ELSE b.host END, SUM(b.visits) FROM b "
    "LEFT JOIN fresh f ON f.code = b.code AND f.day = b.day AND f.host = b.host "
    "LEFT JOIN named n ON n.code = b.code AND n.day = b.day WHERE true GROUP BY 1, 2, 3 "
    "ON CONFLICT (code, day, host) DO UPDATE SET visits = visits + excluded.visits",
    "INSERT INTO visit_countries (code, day, country, visits) "
    "SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]'), json_extract(value, '$[2]'), "
    "json_extract(value, '$[3]') FROM json_each(?1) "
    "WHERE EXISTS (SELECT 1 FROM links WHERE links.code = json_extract(value, '$[0]')) "
    "ON CONFLICT (code, day, country) DO UPDATE SET visits = visits + excluded.visits",
    "INSERT INTO visit_robots (code, day, visits) "
    "SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]'), json_extract(value, '$[3]') "
    "FROM json_each(?1) WHERE EXISTS (SELECT 1 FROM links WHERE links.code = json_extract(value, '$[0]')) "
    "ON CONFLICT (code, day) DO UPDATE SET visits = visits + excluded.visits",
    change_counter::kSqliteCount,
    change_counter::kSqliteRead,
    "PRAGMA data_version",
    "SELECT 1",
    kReadSchemaVersion,
    "INSERT INTO schema_version (version) VALUES (?1)",
};

// The text of a statement by id, shared or own.
const char *statementText(int id)
{
    if (id == InsertLinkCounted) {
        static const std::string text = link_sql::insertLinkCounted(sqlite::marker);
        return text.c_str();
    }
    if (id >= link_sql::kSharedCount)
        return kOwnStatements[id - link_sql::kSharedCount];
    static const std::array<std::string, link_sql::kSharedCount> shared
        = link_sql::sharedTexts(sqlite::marker);
    return shared[std::size_t(id)].c_str();
}

// A connection of the store: its statements by id.
class Connection : public sqlite::Connection
{
public:
    Connection(const std::string &path, const SqliteTuning &tuning)
        : sqlite::Connection(path, tuning)
    {
    }
    Statement statement(int id) { return sqlite::Connection::statement(std::size_t(id), statementText(id)); }

    // Of a reader: the data version last seen, and the change counter then;
    // the watch of the folder (see change_hint.h), made at the first check,
    // and whether a check is owed (an event was taken but no check has
    // succeeded since).
    std::optional<std::int64_t> seen_data_version;
    std::uint64_t seen_changes = 0;
    std::unique_ptr<sqlite::ChangeWatch> watch;
    bool check_owed = true;
};

// reversed_host_key(long_url) for a migration step that asks for it, on its
// connection only and for that step only.
class HostKeysOffered
{
public:
    HostKeysOffered(Connection &c, bool wanted)
        : m_db(wanted ? c.handle() : nullptr)
    {
        if (m_db && define(compute) != SQLITE_OK)
            sqlite::fail(sqlite3_errcode(m_db), m_db, "register reversed_host_key");
    }
    ~HostKeysOffered()
    {
        if (m_db)
            define(nullptr);
    }
    HostKeysOffered(const HostKeysOffered &) = delete;
    HostKeysOffered &operator=(const HostKeysOffered &) = delete;

private:
    using Function = void (*)(sqlite3_context *, int, sqlite3_value **);
    int define(Function f)
    {
        return sqlite3_create_function_v2(m_db, "reversed_host_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
            nullptr, f, nullptr, nullptr, nullptr);
    }
    static void compute(sqlite3_context *context, int, sqlite3_value **args)
    {
        const auto *url = reinterpret_cast<const char *>(sqlite3_value_text(args[0]));
        if (!url)
            return sqlite3_result_null(context);
        const std::string key
            = reversedHostKeyOfUrl(std::string_view(url, std::size_t(sqlite3_value_bytes(args[0]))));
        sqlite3_result_text(context, key.data(), int(key.size()), SQLITE_TRANSIENT);
    }
    sqlite3 *m_db;
};

class SqliteStore : public Store
{
public:
    SqliteStore(const std::string &path, SqliteTuning tuning)
        : m_tuning(tuning)
        // Opening one connection now turns a bad path into an error at start.
        , m_pool(path, opener(), std::make_unique<Connection>(path, tuning))
        , m_readers(opener())
    {
    }

    void migrate(const DigestRewrap &rewrap) override
    {
        Lease c(m_pool);
        c->exec(kCreateSchemaVersion);
        refuseNewerSchema(currentVersion(*c));
        for (const Migration &m : migrations()) {
            Transaction t(*c);
            const int current = currentVersion(*c);
            refuseNewerSchema(current);
            if (current >= m.version)
                continue;
            {
                HostKeysOffered offered(*c, m.reads_host_keys);
                c->exec(std::string(m.sqlite).c_str());
            }
            if (m.rewraps_key_digests)
                rewrapDigests(*c, rewrap);
            c->statement(RecordSchemaVersion).bind(1, std::int64_t(m.version)).step();
            t.commit();
        }
    }

    int schemaVersion() override
    {
        Lease c(m_pool);
        c->exec(kCreateSchemaVersion);
        return currentVersion(*c);
    }

    std::vector<std::string> shortenBatch(
        const std::vector<ShortenItem> &items, CodeSource &codes, const Actor *by) override
    {
        if (items.empty())
            return {};
        return m_commits([&] {
            Lease c(m_pool);
            Transaction t(*c);
            const std::int64_t created = now();
            std::vector<std::pair<std::string, const ShortenItem *>> made;
            auto lookup = [&](const std::vector<const ShortenItem *> &rows) {
                std::vector<std::optional<std::string>> found;
                for (const ShortenItem *row : rows)
                    found.push_back(existingCode(*c, *row));
                return found;
            };
            auto insert
                = [&](const std::vector<const ShortenItem *> &rows, const std::vector<std::string> &drawn) {
                      std::vector<bool> inserted;
                      for (std::size_t i = 0; i < rows.size(); ++i) {
                          auto s = c->statement(InsertLinkCounted);
                          s.bind(1, drawn[i]).bind(2, rows[i]->key_id).bindBlob(3, rows[i]->url_hash);
                          s.bind(4, rows[i]->long_url).bind(5, created);
                          s.bind(6, reversedHostKeyOfUrl(rows[i]->long_url));
                          s.step();
                          // ON CONFLICT DO NOTHING: no row changed when it was not inserted.
                          inserted.push_back(c->changes() == 1);
                          if (inserted.back())
                              made.emplace_back(drawn[i], rows[i]);
                      }
                      return inserted;
                  };
            auto result = shortenByOneShape(items, codes, lookup, insert);
            // In the links' transaction: the link is made with its record or not at all.
            if (by) {
                for (const auto &[code, item] : made)
                    sqlite::recordAudit(*c, *by, { kAuditLinkAdd, code, linkDetail(item->long_url) });
            }
            t.commit();
            return result;
        });
    }

    std::optional<std::string> resolve(std::string_view code) override
    {
        checkFile();
        auto s = reader().statement(Resolve);
        s.bind(1, code);
        if (!s.step())
            return std::nullopt;
        return s.text(0);
    }

    OwnLinkResult addOwnLink(const OwnLinkItem &item, CodeSource &codes, const Actor *by) override
    {
        return m_commits([&] {
            Lease c(m_pool);
            Transaction t(*c);
            const std::int64_t created = now();
            const std::string hostKey = reversedHostKeyOfUrl(item.long_url);
            auto insert = [&](const std::string &code, LinkKind kind) {
                auto s = c->statement(InsertOwnLink);
                s.bind(1, code).bind(2, item.key_id).bindBlob(3, item.url_hash).bind(4, item.long_url);
                s.bind(5, created).bind(6, hostKey).bind(7, std::int64_t(kind));
                s.bind(8, item.expires).bind(9, item.max_visits);
                return s.step();
            };
            auto existing
                = [&](const std::string &code) -> std::optional<std::pair<std::string, std::int64_t>> {
                auto s = c->statement(LinkByCode);
                s.bind(1, code);
                if (!s.step())
                    return std::nullopt;
                return std::pair { s.text(0), s.integer(1) };
            };
            OwnLinkResult result = ownLinkByOneShape(item, codes, insert, existing);
            // In the link's transaction; a link handed back was not made now.
            if (by && result.outcome == OwnLinkOutcome::Made)
                sqlite::recordAudit(*c, *by,
                    { kAuditLinkAdd, result.code, linkDetail(item.long_url, item.expires, item.max_visits) });
            t.commit();
            return result;
        });
    }

    std::optional<EndingLink> endingLink(std::string_view code) override
    {
        checkFile();
        auto s = reader().statement(EndingLinkOfCode);
        s.bind(1, code);
        return sqlite::firstRow(s, link_sql::endingLinkFromRow<Statement>);
    }

    std::optional<Link> link(std::int64_t key_id, std::string_view code) override
    {
        Lease c(m_pool);
        auto s = c->statement(LinkOfKey);
        s.bind(1, key_id).bind(2, code);
        return sqlite::firstRow(s, link_sql::linkFromRow<Statement>);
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
            Lease c(m_pool);
            Transaction t(*c);
            // All the counts, then all the days: the days' statement finds
            // the codes that have a link among the counts.
            for (const std::string &array : arrays)
                c->statement(AddVisits).bind(1, std::string_view(array)).step();
            for (const std::string &array : arrays)
                c->statement(AddDailyVisits).bind(1, std::string_view(array)).step();
            for (const std::string &array : referrers) {
                c->statement(AddReferrers)
                    .bind(1, std::string_view(array))
                    .bind(2, std::int64_t(sources.referrers_kept))
                    .step();
            }
            for (const std::string &array : countries)
                c->statement(AddCountries).bind(1, std::string_view(array)).step();
            for (const std::string &array : robots)
                c->statement(AddRobots).bind(1, std::string_view(array)).step();
            t.commit();
            return 0;
        });
    }

    bool healthy() override
    {
        if (m_commits.lastFailed())
            return false;
        try {
            Lease c(m_pool);
            return c->statement(Ping).step();
        } catch (const std::exception &) {
            return false;
        }
    }

    KeyRecord addKey(
        std::string_view digest, std::string_view last_two, std::string_view label, const Actor *by) override
    {
        // Announced outside m_commits(): the commit itself succeeded.
        const KeyRecord key = m_commits([&] {
            Lease c(m_pool);
            Transaction t(*c);
            KeyRecord key;
            {
                auto s = c->statement(AddKey);
                s.bind(1, digest).bind(2, last_two).bind(3, label).bind(4, now());
                if (!s.step())
                    throw std::runtime_error("the new key was not returned");
                key = link_sql::keyFromRow(s);
            }
            if (by)
                sqlite::recordAudit(*c, *by, { kAuditKeyAdd, keyObject(key.id, key.label), "" });
            c->statement(CountChange).step();
            t.commit();
            return key;
        });
        sqlite::announceChange(m_pool.path());
        return key;
    }

    std::optional<KeyRecord> findKey(std::string_view digest) override
    {
        Lease c(m_pool);
        auto s = c->statement(FindKey);
        s.bind(1, digest);
        return sqlite::firstRow(s, link_sql::keyFromRow<Statement>);
    }

    std::vector<KeyRecord> listKeys() override
    {
        Lease c(m_pool);
        auto s = c->statement(ListKeys);
        return sqlite::allRows(s, link_sql::keyFromRow<Statement>);
    }

    bool revokeKey(std::int64_t id, const Actor *by) override
    {
        return changeKey(id, by, { kAuditKeyRevoke, "", "" },
            [&](Connection &c) { c.statement(RevokeKey).bind(1, id).bind(2, now()).step(); });
    }

    bool setKeyRate(std::int64_t id, std::optional<double> rate_per_second, std::optional<double> burst,
        const Actor *by) override
    {
        return changeKey(
            id, by, { kAuditKeyRate, "", rateDetail(rate_per_second, burst) }, [&](Connection &c) {
                c.statement(SetKeyRate).bind(1, id).bind(2, rate_per_second).bind(3, burst).step();
            });
    }

    std::uint64_t changesVersion() override
    {
        // On the calling thread's own reader: asked before every cached
        // redirect. The watch answers "nothing changed" without SQLite; only
        // after an event is data_version read (a read transaction: locks).
        // data_version moves with every commit of another connection, of any
        // process; the counter row only with the changes that count, so
        // shortens and visits keep the caches warm.
        Connection &c = reader();
        if (!c.watch)
            c.watch = std::make_unique<sqlite::ChangeWatch>(m_pool.path());
        // Events are taken before the check: one queued during it is seen
        // by the next call.
        if (c.watch->maybeChanged())
            c.check_owed = true;
        if (!c.check_owed)
            return c.seen_changes;
        std::int64_t version = 0;
        {
            auto s = c.statement(DataVersion);
            s.step();
            version = s.integer(0);
        }
        if (c.seen_data_version != version) {
            auto s = c.statement(Changes);
            c.seen_changes = s.step() ? std::uint64_t(s.integer(0)) : 0;
            c.seen_data_version = version;
        }
        c.check_owed = false;
        return c.seen_changes;
    }

private:
    using Lease = sqlite::Pool<Connection>::Lease;

    std::function<std::unique_ptr<Connection>()> opener()
    {
        return [this] { return std::make_unique<Connection>(m_pool.path(), m_tuning); };
    }

    // Redirects read on the network threads: each its own connection, kept for
    // the store's life, so a lookup takes no lock and prepares nothing. The
    // caller checks the file first, as a lease does.
    Connection &reader() { return m_readers.local(); }

    void checkFile() const { m_pool.checkFile(); }

    // One change of key id; with by, recorded as what, the key named by its label.
    template <typename Change>
    bool changeKey(std::int64_t id, const Actor *by, AuditNote what, Change &&change)
    {
        const bool found = m_commits([&] {
            Lease c(m_pool);
            Transaction t(*c);
            change(*c);
            const bool found = c->changes() == 1;
            if (found && by) {
                {
                    auto s = c->sqlite::Connection::statement(
                        std::string("SELECT label FROM api_keys WHERE id = ?1"));
                    s.bind(1, id);
                    what.object = keyObject(id, s.step() ? s.text(0) : std::string());
                }
                sqlite::recordAudit(*c, *by, what);
            }
            if (found)
                c->statement(CountChange).step();
            t.commit();
            return found;
        });
        if (found)
            sqlite::announceChange(m_pool.path());
        return found;
    }

    static int currentVersion(Connection &c)
    {
        auto s = c.statement(SchemaVersion);
        s.step();
        return int(s.integer(0));
    }

    static void rewrapDigests(Connection &c, const DigestRewrap &rewrap)
    {
        std::vector<std::pair<std::int64_t, std::string>> keys;
        {
            auto s = c.statement(ListDigests);
            while (s.step())
                keys.emplace_back(s.integer(0), s.text(1));
        }
        requireRewrap(!keys.empty(), bool(rewrap));
        for (const auto &[id, digest] : keys)
            c.statement(SetDigest).bind(1, id).bind(2, rewrap(digest)).step();
    }

    // An empty code: the link was taken down (see Store::shortenBatch).
    static std::optional<std::string> existingCode(Connection &c, const ShortenItem &item)
    {
        auto s = c.statement(FindLinkByUrl);
        s.bind(1, item.key_id).bindBlob(2, item.url_hash);
        return sqlite::firstRow(s, link_sql::existingCodeFromRow<Statement>);
    }

    SqliteTuning m_tuning;
    sqlite::Pool<Connection> m_pool;
    PerThread<Connection> m_readers;
    CommitRecord m_commits;
};

} // namespace

std::unique_ptr<Store> openSqliteStore(const std::string &path, const SqliteTuning &tuning)
{
    // A new database is made here, private to its owner (file 0600, new
    // folders 0700); the store itself only opens files that exist.
    if (const auto failure = makePrivateFolders(path))
        throw StoreUnavailable("SQLite cannot make the folder " + failure->folder.string() + ": "
            + std::strerror(failure->error));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    else if (errno != EEXIST)
        throw StoreUnavailable("SQLite cannot make the database file " + path + ": " + std::strerror(errno));
    return std::make_unique<SqliteStore>(path, tuning);
}

} // namespace vessaro::server
