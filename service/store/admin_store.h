#pragma once

// What the people who run the service need beyond the API: lists of links,
// taking links down, blocked hosts, admin keys and their sessions, visits per
// day, and moving the data between engines. The engines keep connections of
// their own, apart from the API's. Safe to call from any thread at once.

#include "store/audit_log.h"
#include "store/host_key.h"
#include "store/store.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessaro::server {

// Stored as a number; append, never renumber.
enum class LinkState { Active = 0, Disabled = 1, Deleted = 2 };

struct AdminLink
{
    Link link;
    LinkState state = LinkState::Active;
    std::string reason; // why it was disabled or deleted
    std::optional<std::int64_t> state_changed; // Unix seconds
    std::string key_label;
    std::optional<std::int64_t> expires; // Unix seconds: the link ends then
    std::optional<std::int64_t> max_visits; // the link ends after that many
};

// What a link is now, for a search and the pages: deleted and disabled as
// stored; an active link whose time is past has expired, one that reached
// its most visits (as written: visits still in memory not counted) has ended.
enum class LinkCondition { Active, Disabled, Deleted, Ended, Expired };

// now: Unix seconds.
LinkCondition conditionOf(const AdminLink &link, std::int64_t now);
const char *conditionName(LinkCondition condition);
std::optional<LinkCondition> conditionNamed(std::string_view name);

// The words conditionName gives, in the enum's order.
inline constexpr const char *kConditionNames[] = { "active", "disabled", "deleted", "ended", "expired" };

// Newest first. Filters combine; an empty one is not applied. A host search
// goes host name by host name (in the order of their reversed keys, last
// first), newest first within each: the order of the host index, so that a page
// costs the same whether the host has ten links or ten million.
struct LinkQuery
{
    std::string code; // exact
    std::optional<std::int64_t> key_id;
    std::string host; // a match key (host_key.h): the host and every name under it
    // Any part of the long URL as stored, ASCII case folded (what a person
    // types goes through url::storedUrlText first).
    std::string contains;
    std::optional<LinkCondition> condition;
    std::int64_t now = 0; // Unix seconds, for the condition
    // Keyset paging: only links after the row (before_host, created, code) in
    // the list's order; before_host counts only in a host search, where it is
    // the host of that row's long URL.
    std::optional<std::pair<std::int64_t, std::string>> before;
    std::string before_host;
    int limit = 50;

    // The query of the page after the one that ended with last.
    LinkQuery after(const AdminLink &last) const
    {
        LinkQuery next = *this;
        next.before = std::make_pair(last.link.created, last.link.code);
        next.before_host = std::string(hostOfSerialisedUrl(last.link.long_url));
        return next;
    }
};

struct LinkPage
{
    std::vector<AdminLink> links;
    bool more = false; // a next page exists after the last row
};

struct DayVisits
{
    std::int64_t day = 0; // days since 1970-01-01 (UTC)
    std::int64_t visits = 0;
};

// One row of where a link's visits came from on a day (see VisitSource).
struct DaySource
{
    std::int64_t day = 0;
    VisitSourceKind kind = VisitSourceKind::Referrer;
    std::string key;
    std::int64_t visits = 0;
};

struct Dashboard
{
    std::int64_t links = 0; // not deleted
    std::int64_t visits_today = 0;
    std::int64_t visits_total = 0;
    std::vector<std::pair<std::string, std::int64_t>> top_week; // code, visits of the last 7 days
};

struct BlockedHost
{
    std::string host;
    std::string reason;
    std::int64_t created = 0;
};

struct AdminKey
{
    std::int64_t id = 0;
    std::string label;
    std::string last_two;
    std::int64_t created = 0;
    std::optional<std::int64_t> revoked;
};

struct AdminSession
{
    std::int64_t key_id = 0;
    std::string csrf;
    std::int64_t expires = 0;
};

// The tables `copy` moves, in an order that keeps references whole.
enum class CopiedTable {
    ApiKeys,
    AdminKeys,
    Links,
    BlockedHosts,
    VisitCounts,
    VisitsDaily,
    AuditLog,
    VisitReferrers,
    VisitCountries,
    VisitRobots
};
inline constexpr CopiedTable kCopiedTables[]
    = { CopiedTable::ApiKeys, CopiedTable::AdminKeys, CopiedTable::Links, CopiedTable::BlockedHosts,
          CopiedTable::VisitCounts, CopiedTable::VisitsDaily, CopiedTable::AuditLog,
          CopiedTable::VisitReferrers, CopiedTable::VisitCountries, CopiedTable::VisitRobots };

// Column types: 'i' integer, 'r' real, 't' text, 'b' blob.
struct CopiedTableShape
{
    const char *name;
    std::vector<std::pair<const char *, char>> columns;
    int key_columns;
};

inline const CopiedTableShape &shapeOf(CopiedTable table)
{
    static const CopiedTableShape shapes[] = {
        { "api_keys",
            { { "id", 'i' }, { "digest", 't' }, { "last_two", 't' }, { "label", 't' }, { "created", 'i' },
                { "revoked", 'i' }, { "rate_per_second", 'r' }, { "burst", 'r' } },
            1 },
        { "admin_keys",
            { { "id", 'i' }, { "digest", 't' }, { "last_two", 't' }, { "label", 't' }, { "created", 'i' },
                { "revoked", 'i' } },
            1 },
        { "links",
            { { "code", 't' }, { "key_id", 'i' }, { "url_hash", 'b' }, { "long_url", 't' },
                { "created", 'i' }, { "state", 'i' }, { "state_reason", 't' }, { "state_changed", 'i' },
                { "kind", 'i' }, { "expires", 'i' }, { "max_visits", 'i' } },
            1 },
        { "blocked_hosts", { { "host", 't' }, { "reason", 't' }, { "created", 'i' } }, 1 },
        { "visit_counts", { { "code", 't' }, { "visits", 'i' }, { "last_visit", 'i' } }, 1 },
        { "visits_daily", { { "code", 't' }, { "day", 'i' }, { "visits", 'i' } }, 2 },
        { "audit_log",
            { { "id", 'i' }, { "at", 'i' }, { "source", 'i' }, { "actor", 't' }, { "admin_key_id", 'i' },
                { "address", 't' }, { "action", 't' }, { "object", 't' }, { "detail", 't' } },
            1 },
        { "visit_referrers", { { "code", 't' }, { "day", 'i' }, { "host", 't' }, { "visits", 'i' } }, 3 },
        { "visit_countries", { { "code", 't' }, { "day", 'i' }, { "country", 't' }, { "visits", 'i' } }, 3 },
        { "visit_robots", { { "code", 't' }, { "day", 'i' }, { "visits", 'i' } }, 2 },
    };
    return shapes[int(table)];
}

// One row as the engines exchange it: every column as text (integers in
// decimal, reals in their shortest exact form, blobs as raw bytes), in the
// table's column order; the first column(s) form its primary key.
using Row = std::vector<std::optional<std::string>>;

class AdminStore
{
public:
    virtual ~AdminStore() = default;

    virtual LinkPage links(const LinkQuery &query) = 0;
    // links() with only the code: both engines find one link as they find a page.
    std::optional<AdminLink> link(std::string_view code);
    // None: no such code was ever given out.
    virtual std::optional<LinkState> linkState(std::string_view code) = 0;
    // Days from first_day on that had visits, in order.
    virtual std::vector<DayVisits> dailyVisits(std::string_view code, std::int64_t first_day) = 0;
    // Where the visits from first_day on came from: by kind, newest day
    // first, then most visits first.
    virtual std::vector<DaySource> visitSources(std::string_view code, std::int64_t first_day) = 0;
    virtual Dashboard dashboard(std::int64_t today) = 0;

    // False when there is no such link or it is deleted (deletion is final:
    // the row stays, so the code is never given out again).
    // The changes take the operator who makes them, for the audit log, as
    // Store's do (store.h).
    virtual bool setLinkState(
        std::string_view code, LinkState state, std::string_view reason, const Actor *by = nullptr)
        = 0;

    // host is a match key (host_key.h). Records the block, then disables the
    // active links to the host and to names under it, a batch per transaction
    // (shortens go on in between); returns how many it disabled. Run again
    // after a failure, it disables what the first run did not reach. The
    // log's row goes with the block's.
    virtual std::int64_t blockHost(std::string_view host, std::string_view reason, const Actor *by = nullptr)
        = 0;
    virtual bool unblockHost(std::string_view host, const Actor *by = nullptr) = 0;
    virtual std::vector<BlockedHost> blockedHosts() = 0;

    virtual AdminKey addAdminKey(
        std::string_view digest, std::string_view last_two, std::string_view label, const Actor *by = nullptr)
        = 0;
    virtual std::optional<AdminKey> findAdminKey(std::string_view digest) = 0;
    virtual std::vector<AdminKey> adminKeys() = 0;
    virtual bool revokeAdminKey(std::int64_t id, const Actor *by = nullptr) = 0;

    // The audit log, newest first.
    virtual AuditPage auditLog(const AuditQuery &query) = 0;

    // Sessions are kept as the digest of their cookie.
    virtual void addSession(std::string_view digest, const AdminSession &session) = 0;
    // A live session of a key not revoked.
    virtual std::optional<AdminSession> findSession(std::string_view digest, std::int64_t now) = 0;
    virtual void deleteSession(std::string_view digest) = 0;

    // What the database records of the key secret its keys are made with (see
    // keySecretCheck in keys.h); none before the first command that made keys.
    virtual std::optional<std::string> keySecretCheck() = 0;
    // Records check unless one is recorded already; returns the one recorded.
    virtual std::string recordKeySecretCheck(std::string_view check) = 0;

    // Rows ordered by primary key, after the given key (none: from the start).
    virtual std::vector<Row> readRows(CopiedTable table, const std::optional<Row> &after, int limit) = 0;
    // Inserts or replaces the rows, in one transaction.
    virtual void writeRows(CopiedTable table, const std::vector<Row> &rows) = 0;
    // After rows were written with their own ids: new ids continue above them.
    virtual void afterCopy() = 0;

    // A consistent copy of the database in file, taken while it serves.
    // Throws std::logic_error on an engine that has its own tools for this.
    virtual void backup(const std::filesystem::path &file) = 0;
};

} // namespace vessaro::server
