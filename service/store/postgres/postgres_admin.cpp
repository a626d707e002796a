/*
 * Carries out administrators' work on a PostgreSQL database: lists and counts links, changes their
 * state, blocks hosts, keeps admin keys with their sessions, and copies tables out and in. Fixed
 * SQL stands in one table indexed by an enum; SQL assembled from options is built once and kept. A
 * method that touches the database leases a connection from the shared pool, binds its parameters
 * and turns the rows into plain structs. Changes to links, blocks and keys run between BEGIN and
 * commit(), so an audit record or change count written there stands or falls with them. After a
 * copy's last writeRows(), afterCopy() must run, or new ids collide with copied ones.
 */
#include "store/admin_queries.h"
#include "store/admin_store.h"
#include "store/change_counter.h"
#include "store/host_key.h"
#include "store/postgres/pg_audit.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/postgres_store.h"

#include <charconv>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <tuple>

namespace vessaro::server {
namespace {

// The admin page's and the commands' statements: a table another session has
// locked gets them an error after a few seconds instead of a wait without end;
// a page that counts every link may take longer than a request's statement.
constexpr pg::Deadlines kAdminDeadlines { 30000, 3000 };

using pg::BuiltStatement;
using pg::integerValue;
using pg::Lease;
using pg::marker;
using pg::Params;
using pg::PreparedStatement;
using pg::Result;
using pg::ResultRow;
using pg::value;

std::int64_t now()
{
    return std::int64_t(std::time(nullptr));
}

// Each enumerator is the index of its entry in kStatements, so both lists must keep the same
// order: LinkStateOf is 0 and picks "admin_link_state". An entry put in the wrong place still
// compiles, and a method then runs another method's SQL.
enum Statement {
    LinkStateOf,
    DailyVisits,
    VisitSources,
    CountLinks,
    TotalVisits,
    VisitsOfDay,
    TopWeek,
    SetState,
    DeleteLink,
    AddBlock,
    RemoveBlock,
    ListBlocks,
    KeySecretCheck,
    RecordKeySecretCheck,
    CountChange,
    AddAdminKey,
    FindAdminKey,
    ListAdminKeys,
    RevokeAdminKey,
    DropExpiredSessions,
    AddSession,
    FindSession,
    DeleteSession,
    StatementCount
};

// State 2 marks a deleted link; both link updates exclude it, so a deletion is final. Blocking a
// host again replaces the reason but keeps its creation time. The first column of
// admin_visit_sources is the kind that visitSources() casts to VisitSourceKind. Its last branch
// computes the visits without a named source: with 10 visits on a day and 7 of them in
// visit_referrers, it adds a row with an empty host and 3 visits.
constexpr PreparedStatement kStatements[StatementCount] = {
    { "admin_link_state", "SELECT state FROM links WHERE code = $1" },
    { "admin_daily_visits",
        "SELECT day, visits FROM visits_daily WHERE code = $1 AND day >= $2 ORDER BY day" },
    { "admin_visit_sources",
        "SELECT 0, day, host, visits FROM visit_referrers WHERE code = $1 AND day >= $2 "
        "UNION ALL SELECT 1, day, country, visits FROM visit_countries WHERE code = $1 AND day >= $2 "
        "UNION ALL SELECT 2, day, '', visits FROM visit_robots WHERE code = $1 AND day >= $2 "
        // People's visits with no Referer: what the named ones leave.
        "UNION ALL SELECT 0, day, '', v FROM (SELECT d.day, d.visits - COALESCE((SELECT SUM(r.visits) FROM "
        "visit_referrers r WHERE r.code = d.code AND r.day = d.day), 0) AS v FROM visits_daily d "
        "WHERE d.code = $1 AND d.day >= $2) AS n WHERE v > 0 "
        "ORDER BY 1, 2 DESC, 4 DESC, 3" },
    { "admin_count_links", "SELECT COUNT(*) FROM links WHERE state <> 2" },
    { "admin_total_visits", "SELECT COALESCE(SUM(visits), 0) FROM visit_counts" },
    { "admin_visits_of_day", "SELECT COALESCE(SUM(visits), 0) FROM visits_daily WHERE day = $1" },
    { "admin_top_week",
        "SELECT code, SUM(visits) AS v FROM visits_daily WHERE day >= $1 GROUP BY code ORDER BY v DESC, code "
        "LIMIT 10" },
    { "admin_set_state",
        "UPDATE links SET state = $2, state_reason = $3, state_changed = $4 WHERE code = $1 AND state <> 2" },
    // A new hash frees the (key, URL) pair: shortening the URL again makes a
    // new code instead of handing back the deleted one.
    { "admin_delete_link",
        "UPDATE links SET state = 2, state_reason = $2, state_changed = $3, url_hash = $4 WHERE code = $1 "
        "AND "
        "state <> 2" },
    { "admin_add_block",
        "INSERT INTO blocked_hosts (host, reason, created) VALUES ($1, $2, $3) ON CONFLICT (host) DO UPDATE "
        "SET "
        "reason = excluded.reason" },
    { "admin_remove_block", "DELETE FROM blocked_hosts WHERE host = $1" },
    { "admin_list_blocks", "SELECT host, reason, created FROM blocked_hosts ORDER BY host" },
    { "admin_key_secret_check", "SELECT digest FROM key_secret_check" },
    { "admin_record_key_secret_check",
        "INSERT INTO key_secret_check (id, digest) VALUES (1, $1) ON CONFLICT DO NOTHING" },
    // In the transaction of the change: every instance hears of it at its commit.
    { "admin_count_change", change_counter::kPostgresCount },
    { "admin_add_admin_key",
        "INSERT INTO admin_keys (digest, last_two, label, created) VALUES ($1, $2, $3, $4) RETURNING id, "
        "label, "
        "last_two, created, revoked" },
    { "admin_find_admin_key",
        "SELECT id, label, last_two, created, revoked FROM admin_keys WHERE digest = $1" },
    { "admin_list_admin_keys", "SELECT id, label, last_two, created, revoked FROM admin_keys ORDER BY id" },
    { "admin_revoke_admin_key", "UPDATE admin_keys SET revoked = COALESCE(revoked, $2) WHERE id = $1" },
    { "admin_drop_expired_sessions", "DELETE FROM admin_sessions WHERE expires <= $1" },
    { "admin_add_session",
        "INSERT INTO admin_sessions (digest, key_id, csrf, expires) VALUES ($1, $2, $3, $4)" },
    { "admin_find_session",
        "SELECT s.key_id, s.csrf, s.expires FROM admin_sessions s JOIN admin_keys k ON k.id = s.key_id WHERE "
        "s.digest = $1 AND s.expires > $2 AND k.revoked IS NULL" },
    { "admin_delete_session", "DELETE FROM admin_sessions WHERE digest = $1" },
};

// Filters is a bit mask from 0 to 15 used directly as an index, without a check. links() calls
// this only for masks below kContains; the others are planned anew for each call.
const PreparedStatement &linksStatement(unsigned filters)
{
    // Built on the first call and kept for the life of the process. The unique_ptrs keep each
    // BuiltStatement at one address while the vector grows, so the references handed out stay
    // valid.
    static const std::vector<std::unique_ptr<BuiltStatement>> built = [] {
        std::vector<std::unique_ptr<BuiltStatement>> all;
        for (unsigned f = 0; f < 16; ++f)
            all.push_back(std::make_unique<BuiltStatement>(
                "admin_links_" + std::to_string(f), admin_sql::linksQuery(f, marker)));
        return all;
    }();
    return built[filters]->statement;
}

// One batch of a block (admin_sql::blockBatchQuery, $1-$5) in one statement:
// how many it disabled, and the last link of the batch, where the next starts.
const PreparedStatement &disableBatchStatement()
{
    // The condition l.state = 0 keeps links that are already disabled or deleted out of the update
    // and out of the first count, so their reason and time stay as they were. The descending order
    // with LIMIT 1 picks the batch's last link. An empty batch gives no row at all, which
    // blockHost() has to allow for.
    static const BuiltStatement built("admin_disable_batch",
        "WITH batch AS (" + admin_sql::blockBatchQuery(marker)
            + "), disabled AS (UPDATE links l SET state = 1, state_reason = $6, state_changed = $7 FROM "
              "batch b "
              "WHERE l.code = b.code AND l.state = 0 RETURNING 1) "
              "SELECT (SELECT COUNT(*) FROM disabled), (SELECT COUNT(*) FROM batch), b.host_reversed, "
              "b.created, b.code FROM batch b ORDER BY b.host_reversed DESC, b.created DESC, b.code DESC "
              "LIMIT 1");
    return built.statement;
}

// Three statements per table lie side by side, so the index is table * 3 + kind: table 2 with kind
// 1 gives 7, the "_after" statement of the third table. This holds only while kCopiedTables lists
// the tables in the order of their enum values.
const PreparedStatement &copyStatement(CopiedTable table, int kind) // 0 read, 1 read after, 2 write
{
    static const std::vector<std::unique_ptr<BuiltStatement>> built = [] {
        std::vector<std::unique_ptr<BuiltStatement>> all;
        for (CopiedTable t : kCopiedTables) {
            const std::string name = std::string("admin_copy_") + shapeOf(t).name;
            all.push_back(
                std::make_unique<BuiltStatement>(name + "_read", admin_sql::readRowsQuery(t, false, marker)));
            all.push_back(
                std::make_unique<BuiltStatement>(name + "_after", admin_sql::readRowsQuery(t, true, marker)));
            all.push_back(
                std::make_unique<BuiltStatement>(name + "_write", admin_sql::writeRowQuery(t, marker)));
        }
        return all;
    }();
    return built[std::size_t(int(table) * 3 + kind)]->statement;
}

// bytea in text form ("\x6869") as raw bytes.
std::string unhex(std::string_view text)
{
    // After the prefix is cut, each pair of hex digits makes one byte: "\x6869" leaves "68" and
    // "69", which become "hi". A single digit left at the end is passed over.
    if (text.starts_with("\\x"))
        text.remove_prefix(2);
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        unsigned v = 0;
        std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
        bytes.push_back(char(v));
    }
    return bytes;
}

// Binds one column of a copied row by the type letter of its shape. An empty optional becomes
// NULL, which differs from an empty string. Only 'b' is bound as raw bytes; every other letter,
// 'r' included, goes as text, the form in which readRows() hands it out.
void addValue(Params &params, const std::optional<std::string> &v, char type)
{
    if (!v)
        params.null();
    else if (type == 'b')
        params.bytes(*v);
    else
        params.text(*v);
}

// Nothing here catches an exception or tries a statement again: a failure goes to the caller. A
// statement outside BEGIN and commit() is a transaction of its own.
class PostgresAdminStore final : public AdminStore
{
public:
    explicit PostgresAdminStore(std::string conninfo)
        : m_pool(std::move(conninfo), kAdminDeadlines)
    {
        // Taking a connection now makes an unreachable server fail at construction instead of at
        // the first admin request.
        Lease lease(m_pool);
    }

    LinkPage links(const LinkQuery &query) override
    {
        // The same mask chooses the SQL text and the values to bind. Both must come from one
        // computation, or the markers and the parameters no longer match in number and order.
        const unsigned filters = admin_sql::linksFilters(query);
        Params params;
        admin_sql::bindLinksQuery(query, filters, [&](const auto &value) {
            if constexpr (std::is_integral_v<std::decay_t<decltype(value)>>)
                params.integer(value);
            else
                params.text(value);
        });
        Lease db(m_pool);
        // A search by part of the URL or by condition may read the trigram
        // or a partial index, or walk the list, as only its values tell.
        Result rows = filters < admin_sql::kContains
            ? db->exec(linksStatement(filters), params)
            : db->execPlanned(admin_sql::linksQuery(filters, marker, "ILIKE"), params);
        return admin_sql::pageOf(pg::allRows(rows, admin_sql::linkFromRow<ResultRow>), query.limit);
    }

    // A deleted link keeps its row, so its state is returned like any other; nullopt means that no
    // row has this code.
    std::optional<LinkState> linkState(std::string_view code) override
    {
        Lease db(m_pool);
        Result rows = db->exec(kStatements[LinkStateOf], Params().text(code));
        if (PQntuples(rows.get()) == 0)
            return std::nullopt;
        return LinkState(integerValue(rows.get(), 0, 0));
    }

    std::vector<DaySource> visitSources(std::string_view code, std::int64_t first_day) override
    {
        Lease db(m_pool);
        Result rows = db->exec(kStatements[VisitSources], Params().text(code).integer(first_day));
        std::vector<DaySource> sources;
        for (int row = 0; row < PQntuples(rows.get()); ++row) {
            // The query's columns are kind, day, name and visits, while DaySource starts with the
            // day, hence index 1 before index 0.
            sources.push_back(
                { integerValue(rows.get(), row, 1), VisitSourceKind(integerValue(rows.get(), row, 0)),
                    std::string(value(rows.get(), row, 2)), integerValue(rows.get(), row, 3) });
        }
        return sources;
    }

    // Days are whole days since 1970, as seconds divided by 86400: 1700000000 falls on day 19675.
    // A day without a row is left out instead of standing as 0, so a caller that draws a series
    // has to fill the gaps.
    std::vector<DayVisits> dailyVisits(std::string_view code, std::int64_t first_day) override
    {
        Lease db(m_pool);
        Result rows = db->exec(kStatements[DailyVisits], Params().text(code).integer(first_day));
        std::vector<DayVisits> days;
        for (int row = 0; row < PQntuples(rows.get()); ++row)
            days.push_back({ integerValue(rows.get(), row, 0), integerValue(rows.get(), row, 1) });
        return days;
    }

    Dashboard dashboard(std::int64_t today) override
    {
        Lease db(m_pool);
        Dashboard d;
        // The statements run one after another without a common transaction, so visits stored in
        // between can show in one figure and not in another. COUNT and COALESCE give exactly one
        // row even for empty tables, so reading row 0 needs no check.
        d.links = integerValue(db->exec(kStatements[CountLinks]).get(), 0, 0);
        d.visits_total = integerValue(db->exec(kStatements[TotalVisits]).get(), 0, 0);
        d.visits_today
            = integerValue(db->exec(kStatements[VisitsOfDay], Params().integer(today)).get(), 0, 0);
        // Seven days including today: with today at 19675, the sum starts at day 19669.
        Result top = db->exec(kStatements[TopWeek], Params().integer(today - 6));
        for (int row = 0; row < PQntuples(top.get()); ++row)
            d.top_week.emplace_back(std::string(value(top.get(), row, 0)), integerValue(top.get(), row, 1));
        return d;
    }

    // Returns false, with nothing recorded or counted, when the code has no link or the link is
    // already deleted. Setting a state the link already has does count as found: it renews the
    // reason and the time and is recorded again.
    bool setLinkState(
        std::string_view code, LinkState state, std::string_view reason, const Actor *by) override
    {
        Lease db(m_pool);
        db->exec("BEGIN");
        // A deletion needs its own statement because it also replaces the URL's hash. The code is
        // part of the new value, as in "deleted:abc" for the code abc, so two deleted links of one
        // key do not end up with the same hash.
        const bool found = state == LinkState::Deleted
            ? pg::affectedOne(
                db->exec(kStatements[DeleteLink],
                      Params().text(code).text(reason).integer(now()).bytes("deleted:" + std::string(code)))
                    .get())
            : pg::affectedOne(
                db->exec(kStatements[SetState],
                      Params().text(code).integer(std::int64_t(state)).text(reason).integer(now()))
                    .get());
        // In the change's transaction: the state changes with its record or not at all.
        if (found && by)
            pg::recordAudit(
                *db, *by, { admin_sql::linkStateAction(state), std::string(code), std::string(reason) });
        // Counted only when a row changed, so a miss announces nothing to the other instances.
        if (found)
            db->exec(kStatements[CountChange]);
        // Runs after a miss too: the transaction begun above has to end before the connection goes
        // back to the pool.
        db->commit();
        return found;
    }

    std::int64_t blockHost(std::string_view host, std::string_view reason, const Actor *by) override
    {
        auto [key, last, after] = admin_sql::blockStartOf(host);
        // Taken once, so the block and the links of every batch carry the same time however long
        // the loop runs.
        const std::int64_t at = now();
        Lease db(m_pool);
        // The block first, committed on its own: new shortens to the host are
        // refused from here on, and whatever a crash below leaves active a
        // second `block add` disables.
        db->exec("BEGIN");
        db->exec(kStatements[AddBlock], Params().text(key).text(reason).integer(at));
        // With the block's record: what follows only carries it out.
        if (by)
            pg::recordAudit(*db, *by, { kAuditBlockAdd, key, std::string(reason) });
        db->exec(kStatements[CountChange]);
        db->commit();
        // Then its links by the index, a batch per transaction.
        std::int64_t disabled = 0;
        // Each round resumes behind the last link of the one before, so no transaction covers more
        // than kBlockBatch links. The reason and the time are the same in every round; only the
        // position in after moves.
        for (bool more = true; more;) {
            // Each batch is heard of by every instance at its commit, so none
            // keeps serving a link this batch disabled from its cache.
            db->exec("BEGIN");
            Result result = db->exec(disableBatchStatement(),
                Params()
                    .text(last)
                    .text(std::get<0>(after))
                    .integer(std::get<1>(after))
                    .text(std::get<2>(after))
                    .integer(admin_sql::kBlockBatch)
                    .text(reason)
                    .integer(at));
            db->exec(kStatements[CountChange]);
            db->commit();
            // Compares the size of the batch, not the number disabled, since a full batch can
            // disable fewer links than it holds. Were kBlockBatch 1000, 2500 links would take
            // rounds of 1000, 1000 and 500; 2000 links would also take three, the last one empty
            // and without a row.
            more = PQntuples(result.get()) == 1 && integerValue(result.get(), 0, 1) == admin_sql::kBlockBatch;
            if (PQntuples(result.get()) == 1) {
                disabled += integerValue(result.get(), 0, 0);
                // The position is reversed host, creation time and code together, so links of the
                // same host and second are still told apart. The strings are copied because result
                // is freed at the end of the round.
                after = { std::string(value(result.get(), 0, 2)), integerValue(result.get(), 0, 3),
                    std::string(value(result.get(), 0, 4)) };
            }
        }
        return disabled;
    }

    // Removes the block only: links that blockHost() disabled stay disabled until their state is
    // set again. Returns false when the host had no block.
    bool unblockHost(std::string_view host, const Actor *by) override
    {
        Lease db(m_pool);
        db->exec("BEGIN");
        // Blocks are looked up by the host's match key, not by the text as given, so this has to
        // yield the same key that blockHost() stored.
        const std::string key = hostMatchKey(host);
        const bool found = pg::affectedOne(db->exec(kStatements[RemoveBlock], Params().text(key)).get());
        if (found && by)
            pg::recordAudit(*db, *by, { kAuditBlockRemove, key, "" });
        if (found)
            db->exec(kStatements[CountChange]);
        db->commit();
        return found;
    }

    std::optional<std::string> keySecretCheck() override
    {
        Lease db(m_pool);
        Result rows = db->exec(kStatements[KeySecretCheck]);
        if (PQntuples(rows.get()) == 0)
            return std::nullopt;
        return std::string(value(rows.get(), 0, 0));
    }

    // Returns the check that is stored, which need not be the one passed in: the row's id is fixed
    // at 1 and a conflict changes nothing, so the first check recorded stays. The caller has to
    // compare the result with its own.
    std::string recordKeySecretCheck(std::string_view check) override
    {
        Lease db(m_pool);
        // Two at once: the second waits for the first's commit, then reads its row.
        db->exec(kStatements[RecordKeySecretCheck], Params().text(check));
        Result rows = db->exec(kStatements[KeySecretCheck]);
        return std::string(value(rows.get(), 0, 0));
    }

    std::vector<BlockedHost> blockedHosts() override
    {
        Lease db(m_pool);
        Result rows = db->exec(kStatements[ListBlocks]);
        std::vector<BlockedHost> hosts;
        for (int row = 0; row < PQntuples(rows.get()); ++row)
            hosts.push_back({ std::string(value(rows.get(), row, 0)), std::string(value(rows.get(), row, 1)),
                integerValue(rows.get(), row, 2) });
        return hosts;
    }

    AdminKey addAdminKey(
        std::string_view digest, std::string_view last_two, std::string_view label, const Actor *by) override
    {
        Lease db(m_pool);
        db->exec("BEGIN");
        Result rows = db->exec(
            kStatements[AddAdminKey], Params().text(digest).text(last_two).text(label).integer(now()));
        // The INSERT returns the new row, so the id given by the server is known without a second
        // query; the audit record below needs it.
        AdminKey key = admin_sql::adminKeyFromRow(ResultRow { rows.get(), 0 });
        if (by)
            pg::recordAudit(*db, *by, { kAuditAdminKeyAdd, keyObject(key.id, key.label), "" });
        db->commit();
        return key;
    }

    // Finds revoked keys as well, since the statement does not filter on that column. The caller
    // has to look at the revoked time before accepting the key.
    std::optional<AdminKey> findAdminKey(std::string_view digest) override
    {
        Lease db(m_pool);
        return pg::firstRow(db->exec(kStatements[FindAdminKey], Params().text(digest)),
            admin_sql::adminKeyFromRow<ResultRow>);
    }

    std::vector<AdminKey> adminKeys() override
    {
        Lease db(m_pool);
        return pg::allRows(db->exec(kStatements[ListAdminKeys]), admin_sql::adminKeyFromRow<ResultRow>);
    }

    // The update matches by id alone, so revoking a key again also returns true and is recorded
    // again, but the first time stays: revoked at 100 and again at 200, it still says 100. The
    // key's sessions need no deletion, as findSession() passes over those of a revoked key.
    bool revokeAdminKey(std::int64_t id, const Actor *by) override
    {
        Lease db(m_pool);
        db->exec("BEGIN");
        const bool found = pg::affectedOne(
            db->exec(kStatements[RevokeAdminKey], Params().integer(id).integer(now())).get());
        if (found && by)
            pg::recordAudit(
                *db, *by, { kAuditAdminKeyRevoke, keyObject(id, pg::keyLabel(*db, true, id)), "" });
        db->commit();
        return found;
    }

    AuditPage auditLog(const AuditQuery &query) override
    {
        Lease db(m_pool);
        return pg::readAudit(*db, query);
    }

    void addSession(std::string_view digest, const AdminSession &session) override
    {
        Lease db(m_pool);
        // Expired sessions are cleared whenever a new one is added, which keeps the table from
        // growing without a separate cleaning job. This is its own transaction, so the clearing
        // stands even if the insert then fails.
        db->exec(kStatements[DropExpiredSessions], Params().integer(now()));
        db->exec(kStatements[AddSession],
            Params().text(digest).integer(session.key_id).text(session.csrf).integer(session.expires));
    }

    // The limit is strict: a session that expires at 1000 is found at 999 and no longer at 1000,
    // the first second at which addSession() may delete it. The time to judge by comes from the
    // caller, not from the clock here.
    std::optional<AdminSession> findSession(std::string_view digest, std::int64_t at) override
    {
        Lease db(m_pool);
        Result rows = db->exec(kStatements[FindSession], Params().text(digest).integer(at));
        if (PQntuples(rows.get()) == 0)
            return std::nullopt;
        return AdminSession { integerValue(rows.get(), 0, 0), std::string(value(rows.get(), 0, 1)),
            integerValue(rows.get(), 0, 2) };
    }

    void deleteSession(std::string_view digest) override
    {
        Lease db(m_pool);
        db->exec(kStatements[DeleteSession], Params().text(digest));
    }

    // Reads one page in key order: the first call has no after, and each later call passes the
    // last row of the page before. An empty result means there is nothing left.
    std::vector<Row> readRows(CopiedTable table, const std::optional<Row> &after, int limit) override
    {
        const CopiedTableShape &shape = shapeOf(table);
        Params params;
        // Only the key columns of after are bound, so they must come first in the shape's column
        // list. The limit follows them as the last parameter, in both forms of the statement.
        if (after) {
            for (int i = 0; i < shape.key_columns; ++i)
                addValue(params, (*after)[std::size_t(i)], shape.columns[std::size_t(i)].second);
        }
        params.integer(limit);
        Lease db(m_pool);
        Result result = db->exec(copyStatement(table, after ? 1 : 0), params);
        std::vector<Row> rows;
        for (int r = 0; r < PQntuples(result.get()); ++r) {
            Row row;
            for (std::size_t c = 0; c < shape.columns.size(); ++c) {
                // NULL becomes an empty optional before the text is read, since libpq gives an
                // empty string for NULL and the two would otherwise look the same.
                if (PQgetisnull(result.get(), r, int(c))) {
                    row.emplace_back();
                    continue;
                }
                const std::string_view text = value(result.get(), r, int(c));
                const char type = shape.columns[c].second;
                if (type == 'b') {
                    row.emplace_back(unhex(text));
                } else if (type == 'r') {
                    // The number is parsed and written again in the shortest form that gives the
                    // same double, so the text depends on the value alone: "2.50" and "2.5" both
                    // become "2.5".
                    double d = 0;
                    std::from_chars(text.data(), text.data() + text.size(), d);
                    char buffer[64];
                    const auto end = std::to_chars(buffer, buffer + sizeof buffer, d);
                    // std::to_chars() writes no terminating zero, so the end of the text has to
                    // come from end.ptr.
                    row.emplace_back(std::string(buffer, end.ptr));
                } else {
                    row.emplace_back(std::string(text));
                }
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // Each row must hold a value or an empty optional for every column of the shape, in its order;
    // the length is not checked. All chunks share one transaction, so the rows of a call become
    // visible together.
    void writeRows(CopiedTable table, const std::vector<Row> &rows) override
    {
        if (rows.empty())
            return;
        const CopiedTableShape &shape = shapeOf(table);
        // All parameters are prepared before the lease, so no pooled connection is held while the
        // rows are converted.
        std::vector<Params> sets;
        for (const Row &row : rows) {
            Params params;
            for (std::size_t i = 0; i < shape.columns.size(); ++i)
                addValue(params, row[i], shape.columns[i].second);
            // For some tables the write takes one value more than the shape has columns: the host
            // key, computed from the row. It must be bound last, after the columns.
            if (const auto key = admin_sql::hostKeyOfRow(table, row))
                params.text(*key);
            sets.push_back(std::move(params));
        }
        Lease db(m_pool);
        db->exec("BEGIN");
        // Bounds what is sent before the answers are read: 150 rows go as 64, 64 and 22. The
        // parameters are moved out of sets, so a chunk cannot be sent from it a second time.
        constexpr std::size_t kPipelineRows = 64;
        for (std::size_t start = 0; start < sets.size(); start += kPipelineRows) {
            const std::size_t end = std::min(sets.size(), start + kPipelineRows);
            db->pipeline(copyStatement(table, 2),
                std::vector<Params>(std::make_move_iterator(sets.begin() + long(start)),
                    std::make_move_iterator(sets.begin() + long(end))));
        }
        db->commit();
    }

    // Copied rows bring their own ids, which leaves the sequences behind; without this, the next
    // insert would draw an id already in use. The false makes the given number itself the next id:
    // with a highest id of 41 the next is 42, and an empty table starts at 1.
    void afterCopy() override
    {
        Lease db(m_pool);
        db->exec("SELECT setval(pg_get_serial_sequence('api_keys', 'id'), COALESCE(MAX(id), 0) + 1, false) "
                 "FROM api_keys");
        db->exec("SELECT setval(pg_get_serial_sequence('admin_keys', 'id'), COALESCE(MAX(id), 0) + 1, false) "
                 "FROM admin_keys");
        db->exec("SELECT setval(pg_get_serial_sequence('audit_log', 'id'), COALESCE(MAX(id), 0) + 1, false) "
                 "FROM audit_log");
    }

    void backup(const std::filesystem::path &) override
    {
        throw std::logic_error("a PostgreSQL database is backed up with pg_dump (e.g. pg_dump -Fc -f FILE "
                               "DATABASE), not by vessaro-server");
    }

private:
    pg::Pool m_pool;
};

} // namespace

std::unique_ptr<AdminStore> openPostgresAdminStore(const std::string &conninfo)
{
    // The constructor already takes a connection, so a server that cannot be reached throws here
    // and no store is returned.
    return std::make_unique<PostgresAdminStore>(conninfo);
}

} // namespace vessaro::server
