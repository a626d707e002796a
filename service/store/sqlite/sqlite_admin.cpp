/*
 * Serves the administration side of the link database from SQLite: listing links and visits,
 * changing link states, blocking hosts, keeping admin keys and sessions, copying tables row by row
 * and taking a backup. Calls share nothing but the connection pool. A call borrows a connection
 * first and declares its transaction and statements after it, so C++ destroys these first and the
 * connection goes back with its statements reset and any uncommitted transaction rolled back.
 * Writes that affect links or blocked hosts end in commitChange, which counts the change inside
 * the transaction and announces it after the commit; the other writes commit without either.
 */
#include "store/admin_queries.h"
#include "store/admin_store.h"
#include "store/change_counter.h"
#include "store/host_key.h"
#include "store/sqlite/change_hint.h"
#include "store/sqlite/sqlite_audit.h"
#include "store/sqlite/sqlite_connection.h"
#include "store/sqlite/sqlite_file.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace vessaro::server {

namespace {

// Whole seconds since the Unix epoch, the unit of every time this store writes and of the session
// expiry it compares with.
std::int64_t now()
{
    return std::int64_t(std::time(nullptr));
}

using sqlite::Connection;
using sqlite::marker;
using sqlite::Statement;
using sqlite::Transaction;

// A value of a copied row, bound as its column's type.
void bindValue(Statement &q, int i, const std::optional<std::string> &v, char type)
{
    // Null is settled before the type is looked at, so a missing value stays NULL in a column of
    // any type and never turns into 0 or an empty text.
    if (!v) {
        q.bindNull(i);
    } else if (type == 'b') {
        q.bindBlob(i, *v);
    } else if (type == 'i') {
        std::int64_t n = 0;
        std::from_chars(v->data(), v->data() + v->size(), n);
        q.bind(i, n);
    } else if (type == 'r') {
        double d = 0;
        std::from_chars(v->data(), v->data() + v->size(), d);
        // The optional picks the overload: a plain double would convert to the std::int64_t one,
        // and 2.5 would be stored as 2.
        q.bind(i, std::optional<double>(d));
    } else {
        q.bind(i, *v);
    }
}

// A column of a copied row as text, in the form bindValue reads back.
std::optional<std::string> valueOf(const Statement &q, int col, char type)
{
    if (q.isNull(col))
        return std::nullopt;
    if (type == 'i')
        return std::to_string(q.integer(col));
    if (type == 'r') {
        // Without a precision, to_chars writes the shortest text that from_chars turns back into
        // the same double, so a copied real loses nothing. That takes at most 24 characters, well
        // within the buffer.
        char buffer[64];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, *q.optReal(col));
        return std::string(buffer, end.ptr);
    }
    // Texts and blobs both end here. The length comes from SQLite's byte count and not from a
    // terminator, so a zero byte inside a blob does not cut it short.
    return q.text(col);
}

// Twelve times the usual 5000 ms, for the batches of blockHost only.
constexpr int kBlockBusyTimeoutMs = 60000;

// A connection's busy timeout for a while, then the usual one again.
class BusyTimeout
{
public:
    BusyTimeout(Connection &c, int ms)
        : m_db(c.handle())
    {
        sqlite3_busy_timeout(m_db, ms);
    }
    // Goes back to the fixed usual value, not to whatever was set before, so these objects must
    // not be nested on one connection. It must also be destroyed before the lease it was made
    // from, or it would change a connection that another call may already have borrowed.
    ~BusyTimeout() { sqlite3_busy_timeout(m_db, sqlite::kBusyTimeoutMs); }
    BusyTimeout(const BusyTimeout &) = delete;
    BusyTimeout &operator=(const BusyTimeout &) = delete;

private:
    sqlite3 *m_db;
};

using admin_sql::adminKeyFromRow;
using admin_sql::linkFromRow;
using admin_sql::linkStateAction;

// Ends before any WHERE or ORDER BY so that callers can append their own. adminKeyFromRow reads a
// row by position, so the order of the columns here must stay in step with it. The digest is left
// out: callers look a key up by it but never get it back.
constexpr const char *kAdminKeyColumns = "SELECT id, label, last_two, created, revoked FROM admin_keys";

class SqliteAdminStore final : public AdminStore
{
public:
    explicit SqliteAdminStore(const std::string &path)
        : m_pool(path, [path] { return std::make_unique<Connection>(path); })
    {
        // Borrows a connection and returns it at once. The pool starts empty, so this opens the
        // first one: a database that cannot be opened fails here and not at the first request, and
        // that request finds a connection waiting.
        Lease lease(m_pool);
    }

    LinkPage links(const LinkQuery &query) override
    {
        Lease db(m_pool);
        // A part of the long URL is looked for by walking the list in its
        // order (see the migration to schema 10).
        const unsigned filters = admin_sql::linksFilters(query);
        // The text depends on the set of filters alone, never on their values, so a connection
        // prepares one statement per combination. The same filters must go to bindLinksQuery,
        // since values are bound purely by the order in which it hands them over.
        auto q = db->statement(admin_sql::linksQuery(filters, marker));
        int n = 0;
        admin_sql::bindLinksQuery(query, filters, [&](const auto &value) { q.bind(++n, value); });
        return admin_sql::pageOf(sqlite::allRows(q, linkFromRow<Statement>), query.limit);
    }

    // Deleted links keep their row, so they come back as state 2; no value means that the code has
    // no row at all.
    std::optional<LinkState> linkState(std::string_view code) override
    {
        Lease db(m_pool);
        auto q = db->statement("SELECT state FROM links WHERE code = ?1");
        q.bind(1, code);
        if (!q.step())
            return std::nullopt;
        return LinkState(q.integer(0));
    }

    std::vector<DaySource> visitSources(std::string_view code, std::int64_t first_day) override
    {
        Lease db(m_pool);
        // The first column is the number of the VisitSourceKind and has to match that enum. The
        // last arm works out visits without a referrer: with 10 visits on a day and 7 under named
        // hosts it yields an empty host with 3, and with all 10 named it yields no row. The order
        // is by kind, then newest day, then most visits, then name.
        auto q = db->statement(
            "SELECT 0, day, host, visits FROM visit_referrers WHERE code = ?1 AND day >= ?2 "
            "UNION ALL SELECT 1, day, country, visits FROM visit_countries WHERE code = ?1 AND day >= ?2 "
            "UNION ALL SELECT 2, day, '', visits FROM visit_robots WHERE code = ?1 AND day >= ?2 "
            // People's visits with no Referer: what the named ones leave.
            "UNION ALL SELECT 0, day, '', v FROM (SELECT d.day, d.visits - COALESCE((SELECT SUM(r.visits) "
            "FROM "
            "visit_referrers r WHERE r.code = d.code AND r.day = d.day), 0) AS v FROM visits_daily d "
            "WHERE d.code = ?1 AND d.day >= ?2) WHERE v > 0 "
            "ORDER BY 1, 2 DESC, 4 DESC, 3");
        q.bind(1, code).bind(2, first_day);
        std::vector<DaySource> rows;
        while (q.step())
            rows.push_back({ q.integer(1), VisitSourceKind(q.integer(0)), q.text(2), q.integer(3) });
        return rows;
    }

    // Oldest day first, with first_day included. A day that has no row is absent from the result
    // and not reported as zero, so a caller that needs an unbroken series must fill the gaps.
    std::vector<DayVisits> dailyVisits(std::string_view code, std::int64_t first_day) override
    {
        Lease db(m_pool);
        auto q = db->statement(
            "SELECT day, visits FROM visits_daily WHERE code = ?1 AND day >= ?2 ORDER BY day");
        q.bind(1, code).bind(2, first_day);
        std::vector<DayVisits> days;
        while (q.step())
            days.push_back({ q.integer(0), q.integer(1) });
        return days;
    }

    Dashboard dashboard(std::int64_t today) override
    {
        Lease db(m_pool);
        Dashboard d;
        // For aggregates without GROUP BY only: these give exactly one row even over an empty
        // table, which is why the result of step goes unchecked. SUM over no rows is NULL, hence
        // the COALESCE in the queries. Each query reads on its own, outside a common transaction,
        // so a visit written in between may show in one figure and not in another.
        auto scalar = [&](const char *sql, std::optional<std::int64_t> arg = {}) {
            auto q = db->statement(sql);
            if (arg)
                q.bind(1, *arg);
            q.step();
            return q.integer(0);
        };
        d.links = scalar("SELECT COUNT(*) FROM links WHERE state <> 2");
        d.visits_total = scalar("SELECT COALESCE(SUM(visits), 0) FROM visit_counts");
        d.visits_today = scalar("SELECT COALESCE(SUM(visits), 0) FROM visits_daily WHERE day = ?1", today);
        auto q
            = db->statement("SELECT code, SUM(visits) AS v FROM visits_daily WHERE day >= ?1 GROUP BY code "
                            "ORDER BY v DESC, code LIMIT 10");
        // Seven days with today included: for day 100 the range is 94 to 100.
        q.bind(1, today - 6);
        while (q.step())
            d.top_week.emplace_back(q.text(0), q.integer(1));
        return d;
    }

    // Deletion is final: both updates skip rows in state 2, so a deleted link can be neither
    // revived nor deleted twice, and the call returns false as it does for an unknown code.
    // Setting the state a link already has still counts as a change and refreshes its reason and
    // time.
    bool setLinkState(
        std::string_view code, LinkState state, std::string_view reason, const Actor *by) override
    {
        Lease db(m_pool);
        Transaction t(*db);
        if (state == LinkState::Deleted) {
            // A new hash frees the (key, URL) pair: shortening the URL again
            // makes a new code instead of handing back the deleted one.
            db->statement("UPDATE links SET state = 2, state_reason = ?2, state_changed = ?3, url_hash = ?4 "
                          "WHERE code = ?1 AND state <> 2")
                .bind(1, code)
                .bind(2, reason)
                .bind(3, now())
                .bindBlob(4, "deleted:" + std::string(code))
                .step();
        } else {
            // The url_hash stays as it is, so a link that is merely disabled keeps its (key, URL)
            // pair.
            db->statement("UPDATE links SET state = ?2, state_reason = ?3, state_changed = ?4 "
                          "WHERE code = ?1 AND state <> 2")
                .bind(1, code)
                .bind(2, std::int64_t(state))
                .bind(3, reason)
                .bind(4, now())
                .step();
        }
        // Must be read right after the update: changes() tells of the latest write on the
        // connection, and both the audit entry and the change counter below are writes of their
        // own.
        const bool found = db->changes() == 1;
        // In the change's transaction: the state changes with its record or not at all.
        if (found && by)
            sqlite::recordAudit(*db, *by, { linkStateAction(state), std::string(code), std::string(reason) });
        commitChange(*db, t, found);
        return found;
    }

    // Returns how many links this call disabled, which leaves out those that were already disabled
    // or deleted.
    std::int64_t blockHost(std::string_view host, std::string_view reason, const Actor *by) override
    {
        auto [key, last, after] = admin_sql::blockStartOf(host);
        // Taken once, so the block and every link it disables carry the same time however long the
        // batches run.
        const std::int64_t at = now();
        Lease db(m_pool);
        // The block first, committed on its own: new shortens to the host are
        // refused from here on, and whatever a crash below leaves active a
        // second `block add` disables.
        {
            Transaction t(*db);
            db->statement("INSERT INTO blocked_hosts (host, reason, created) VALUES (?1, ?2, ?3) "
                          "ON CONFLICT (host) DO UPDATE SET reason = excluded.reason")
                .bind(1, key)
                .bind(2, reason)
                .bind(3, at)
                .step();
            // With the block's record: what follows only carries it out.
            if (by)
                sqlite::recordAudit(*db, *by, { kAuditBlockAdd, key, std::string(reason) });
            commitChange(*db, t, true);
        }
        // Then its links by the index, a batch per transaction. Each batch
        // waits longer than a shorten for the lock: the block must finish,
        // and under a stream of shortens its turn may take a while to come.
        const BusyTimeout patient(*db, kBlockBusyTimeoutMs);
        std::int64_t disabled = 0;
        for (bool more = true; more;) {
            // The clock starts before the transaction does, so the pause at the end of the loop
            // lasts as long as the wait for the lock and the batch together: 10 ms of waiting and
            // 30 ms of work give a 40 ms pause.
            const auto started = std::chrono::steady_clock::now();
            Transaction t(*db);
            std::vector<std::string> codes;
            {
                // The codes are collected in a scope of their own, which resets the query before
                // the updates start. Changing links while a cursor still walks them could make it
                // skip rows or meet them twice.
                auto q = db->statement(admin_sql::blockBatchQuery(marker));
                q.bind(1, last);
                q.bind(2, std::get<0>(after)).bind(3, std::get<1>(after)).bind(4, std::get<2>(after));
                q.bind(5, std::int64_t(admin_sql::kBlockBatch));
                while (q.step()) {
                    // Keeps the place of the last row read, which the next batch binds as its
                    // starting point. The walk therefore moves on even past rows that the update
                    // below leaves alone.
                    after = { q.text(0), q.integer(1), q.text(2) };
                    codes.push_back(q.text(2));
                }
            }
            for (const std::string &code : codes) {
                // Only active links are touched, so a link disabled earlier keeps its own reason
                // and time, and a deleted one stays deleted.
                db->statement("UPDATE links SET state = 1, state_reason = ?2, state_changed = ?3 "
                              "WHERE code = ?1 AND state = 0")
                    .bind(1, code)
                    .bind(2, reason)
                    .bind(3, at)
                    .step();
                disabled += db->changes();
            }
            // Each batch is heard of by every instance at its commit, so none
            // keeps serving a link this batch disabled from its cache.
            commitChange(*db, t, !codes.empty());
            // A full batch may have more behind it, a short one is the last. If the links fill two
            // batches exactly, a third finds nothing, announces nothing and ends the loop.
            more = codes.size() == std::size_t(admin_sql::kBlockBatch);
            // Other writers wait for the lock by polling now and then: taken
            // again at once, it would keep them out until the block ends.
            if (more)
                std::this_thread::sleep_for(std::chrono::steady_clock::now() - started);
        }
        return disabled;
    }

    // Removes only the entry for the host. Links that blockHost disabled stay disabled and have to
    // be enabled one by one through setLinkState.
    bool unblockHost(std::string_view host, const Actor *by) override
    {
        Lease db(m_pool);
        Transaction t(*db);
        const std::string key = hostMatchKey(host);
        db->statement("DELETE FROM blocked_hosts WHERE host = ?1").bind(1, key).step();
        const bool found = db->changes() == 1;
        if (found && by)
            sqlite::recordAudit(*db, *by, { kAuditBlockRemove, key, "" });
        commitChange(*db, t, found);
        return found;
    }

    std::optional<std::string> keySecretCheck() override
    {
        Lease db(m_pool);
        auto q = db->statement("SELECT digest FROM key_secret_check");
        if (!q.step())
            return std::nullopt;
        return q.text(0);
    }

    std::string recordKeySecretCheck(std::string_view check) override
    {
        Lease db(m_pool);
        // The fixed id allows a single row, so the first digest recorded wins and later calls
        // change nothing. The read below returns the stored digest, which may differ from the one
        // passed in: the caller has to compare the two. Instances that start together thus all get
        // the same answer.
        db->statement("INSERT INTO key_secret_check (id, digest) VALUES (1, ?1) ON CONFLICT DO NOTHING")
            .bind(1, check)
            .step();
        auto q = db->statement("SELECT digest FROM key_secret_check");
        q.step();
        return q.text(0);
    }

    std::vector<BlockedHost> blockedHosts() override
    {
        Lease db(m_pool);
        auto q = db->statement("SELECT host, reason, created FROM blocked_hosts ORDER BY host");
        std::vector<BlockedHost> hosts;
        while (q.step())
            hosts.push_back({ q.text(0), q.text(1), q.integer(2) });
        return hosts;
    }

    AdminKey addAdminKey(
        std::string_view digest, std::string_view last_two, std::string_view label, const Actor *by) override
    {
        Lease db(m_pool);
        Transaction t(*db);
        db->statement("INSERT INTO admin_keys (digest, last_two, label, created) VALUES (?1, ?2, ?3, ?4)")
            .bind(1, digest)
            .bind(2, last_two)
            .bind(3, label)
            .bind(4, now())
            .step();
        AdminKey key;
        {
            // Reads the row back for the id the database gave it, which the audit entry needs. The
            // scope resets the query before the commit. If the row is missing, the exception
            // leaves the transaction uncommitted and the insert is rolled back.
            auto q = db->statement(std::string(kAdminKeyColumns) + " WHERE digest = ?1");
            q.bind(1, digest);
            if (!q.step())
                throw std::runtime_error("the new admin key was not found");
            key = adminKeyFromRow(q);
        }
        if (by)
            sqlite::recordAudit(*db, *by, { kAuditAdminKeyAdd, keyObject(key.id, key.label), "" });
        t.commit();
        return key;
    }

    // Finds revoked keys too, as the query does not filter on the revoked column: a caller that
    // wants a key in force must check that itself.
    std::optional<AdminKey> findAdminKey(std::string_view digest) override
    {
        Lease db(m_pool);
        auto q = db->statement(std::string(kAdminKeyColumns) + " WHERE digest = ?1");
        q.bind(1, digest);
        return sqlite::firstRow(q, adminKeyFromRow<Statement>);
    }

    std::vector<AdminKey> adminKeys() override
    {
        Lease db(m_pool);
        auto q = db->statement(std::string(kAdminKeyColumns) + " ORDER BY id");
        return sqlite::allRows(q, adminKeyFromRow<Statement>);
    }

    bool revokeAdminKey(std::int64_t id, const Actor *by) override
    {
        Lease db(m_pool);
        Transaction t(*db);
        // COALESCE keeps the first revocation time: a key revoked at 100 and again at 200 still
        // says 100. The row counts as changed all the same, so a second call returns true and is
        // recorded again; only an unknown id gives false. Sessions of the key need no cleanup
        // here, since findSession refuses them once the key is revoked.
        db->statement("UPDATE admin_keys SET revoked = COALESCE(revoked, ?2) WHERE id = ?1")
            .bind(1, id)
            .bind(2, now())
            .step();
        const bool found = db->changes() == 1;
        if (found && by) {
            std::string label;
            {
                auto q = db->statement(std::string("SELECT label FROM admin_keys WHERE id = ?1"));
                q.bind(1, id);
                if (q.step())
                    label = q.text(0);
            }
            sqlite::recordAudit(*db, *by, { kAuditAdminKeyRevoke, keyObject(id, label), "" });
        }
        t.commit();
        return found;
    }

    AuditPage auditLog(const AuditQuery &query) override
    {
        Lease db(m_pool);
        return sqlite::readAudit(*db, query);
    }

    void addSession(std::string_view digest, const AdminSession &session) override
    {
        Lease db(m_pool);
        // Clears expired sessions whenever a new one is added, which keeps the table from growing
        // without end. Nothing depends on it for correctness, as findSession checks the expiry
        // itself.
        db->statement("DELETE FROM admin_sessions WHERE expires <= ?1").bind(1, now()).step();
        db->statement("INSERT INTO admin_sessions (digest, key_id, csrf, expires) VALUES (?1, ?2, ?3, ?4)")
            .bind(1, digest)
            .bind(2, session.key_id)
            .bind(3, session.csrf)
            .bind(4, session.expires)
            .step();
    }

    std::optional<AdminSession> findSession(std::string_view digest, std::int64_t at) override
    {
        Lease db(m_pool);
        // The join makes a revocation take effect at the next lookup. The expiry second itself is
        // already too late: a session that expires at 500 is found at 499 and not at 500.
        auto q = db->statement(
            "SELECT s.key_id, s.csrf, s.expires FROM admin_sessions s JOIN admin_keys k ON k.id "
            "= s.key_id WHERE s.digest = ?1 AND s.expires > ?2 AND k.revoked IS NULL");
        q.bind(1, digest).bind(2, at);
        if (!q.step())
            return std::nullopt;
        return AdminSession { q.integer(0), q.text(1), q.integer(2) };
    }

    void deleteSession(std::string_view digest) override
    {
        Lease db(m_pool);
        db->statement("DELETE FROM admin_sessions WHERE digest = ?1").bind(1, digest).step();
    }

    // Pages through a table by key: after is the last row of the page before, or nothing for the
    // first page. Only its leading key_columns values are used, so the shape must list the key
    // columns first, in the order of the query's markers.
    std::vector<Row> readRows(CopiedTable table, const std::optional<Row> &after, int limit) override
    {
        const CopiedTableShape &shape = shapeOf(table);
        Lease db(m_pool);
        auto q = db->statement(admin_sql::readRowsQuery(table, after.has_value(), marker));
        if (after) {
            for (int i = 0; i < shape.key_columns; ++i)
                bindValue(q, i + 1, (*after)[std::size_t(i)], shape.columns[std::size_t(i)].second);
        }
        // The limit takes the marker after the key values: with a key of two columns it is
        // parameter 3, and on the first page, where no key is bound, parameter 1.
        q.bind(after ? shape.key_columns + 1 : 1, std::int64_t(limit));
        std::vector<Row> rows;
        while (q.step()) {
            Row row;
            for (std::size_t i = 0; i < shape.columns.size(); ++i)
                row.push_back(valueOf(q, int(i), shape.columns[i].second));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // All rows go in within one transaction, so a failure in any of them leaves none behind. Each
    // row must hold a value for every column of the shape, in its order, as readRows returns them.
    void writeRows(CopiedTable table, const std::vector<Row> &rows) override
    {
        const CopiedTableShape &shape = shapeOf(table);
        const std::string sql = admin_sql::writeRowQuery(table, marker);
        Lease db(m_pool);
        Transaction t(*db);
        for (const Row &row : rows) {
            auto q = db->statement(sql);
            for (std::size_t i = 0; i < shape.columns.size(); ++i)
                bindValue(q, int(i) + 1, row[i], shape.columns[i].second);
            // Some tables store a host key that is derived from the row and not copied with it. It
            // takes the marker after the last column: parameter 9 for a table of eight columns.
            if (const auto key = admin_sql::hostKeyOfRow(table, row))
                q.bind(int(shape.columns.size()) + 1, *key);
            q.step();
        }
        t.commit();
    }

    void afterCopy() override { }

    void backup(const std::filesystem::path &file) override
    {
        // Into a file beside the target first, so that a failed backup never
        // leaves a half-written one under the name asked for.
        const std::filesystem::path partial = file.string() + ".partial";
        sqlite_file::createPrivateFile(partial);
        sqlite3 *target = nullptr;
        if (sqlite3_open_v2(partial.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
            != SQLITE_OK) {
            // SQLite normally hands out a handle even when opening fails. It holds the message, so
            // the text is copied before the handle is closed, and it must be closed in this case
            // too.
            const std::string message = sqlite3_errmsg(target);
            sqlite3_close(target);
            throw std::runtime_error("cannot write " + partial.string() + ": " + message);
        }
        Lease db(m_pool);
        // One step copies every page inside one read transaction: a
        // consistent snapshot, while writers go on appending to the WAL.
        sqlite3_backup *copy = sqlite3_backup_init(target, "main", db->handle(), "main");
        // The value -1 asks for all remaining pages at once. Success is SQLITE_DONE here, not
        // SQLITE_OK. When init gives no backup object, the reason is found on the target
        // connection.
        int rc = copy ? sqlite3_backup_step(copy, -1) : sqlite3_errcode(target);
        if (copy)
            sqlite3_backup_finish(copy);
        std::string message = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(target);
        // The copied pages include the header, which marks the database as using a WAL. Switching
        // the journal mode makes the backup a plain single file that can be moved without
        // companions. A failure here counts as a failed backup.
        if (rc == SQLITE_DONE
            && sqlite3_exec(target, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            rc = SQLITE_ERROR;
            message = sqlite3_errmsg(target);
        }
        sqlite3_close(target);
        if (rc != SQLITE_DONE) {
            std::filesystem::remove(partial);
            throw std::runtime_error("the backup failed: " + message);
        }
        // Runs only after the target is closed and complete. Both names are in the same directory,
        // so the rename stays within one file system and replaces an earlier backup of that name
        // in one step.
        std::filesystem::rename(partial, file);
    }

private:
    using Lease = sqlite::Pool<Connection>::Lease;

    // Commits a transaction. A change that counts (changed) is counted in it,
    // so every instance sees it before its next request, and announced once
    // the commit can be read, which wakes their change checks.
    void commitChange(Connection &db, Transaction &t, bool changed)
    {
        // The count is a write in the same transaction, so it is rolled back together with the
        // change if the commit fails. The announcement must stay after the commit: an instance
        // woken earlier would still read the old state.
        if (changed)
            db.statement(change_counter::kSqliteCount).step();
        t.commit();
        if (changed)
            sqlite::announceChange(m_pool.path());
    }

    // The pool guards its idle list with a mutex and lends each connection to one lease at a time,
    // so calls from several threads never share a connection or its prepared statements.
    sqlite::Pool<Connection> m_pool;
};

} // namespace

// The constructor opens a connection before this returns, so a failure to open the database
// reaches the caller as an exception and never as a null pointer.
std::unique_ptr<AdminStore> openSqliteAdminStore(const std::string &path)
{
    return std::make_unique<SqliteAdminStore>(path);
}

} // namespace vessaro::server
