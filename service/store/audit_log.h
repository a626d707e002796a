#pragma once

// The audit log: who did which admin action, on what, when and from where,
// from the admin page and from the command line. A store writes an action's
// row in the action's own transaction, so no action is done without its row
// and no row stands for an action that was not done. The SQL both engines
// share is built with their marker, as in link_queries.h.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessaro::server {

// Stored as a number; append, never renumber.
enum class AuditSource { Page = 0, CommandLine = 1 };

// Who acts, and from where. Never a key, a password or a session token: only
// what identifies the person to other operators.
struct Actor
{
    AuditSource source = AuditSource::CommandLine;
    std::string name; // the signed-in admin key's label; on the command line the OS user
    std::optional<std::int64_t> admin_key_id; // on the page
    std::string address; // the client's address; "local" on the command line
};

// What an action did: its name (one of the kAudit* below), its object (a
// code, a host, a key as keyObject() writes it) and what else it was given
// (a reason, a rate, the long URL).
struct AuditNote
{
    std::string action;
    std::string object;
    std::string detail;
};

struct AuditEntry
{
    std::int64_t id = 0;
    std::int64_t at = 0; // Unix seconds (UTC)
    Actor actor;
    AuditNote what;
};

// Newest first, keyset paged by id.
struct AuditQuery
{
    std::optional<std::int64_t> before_id; // only rows older than this one
    int limit = 50;
};

struct AuditPage
{
    std::vector<AuditEntry> entries;
    bool more = false; // older rows follow the last
};

// The actions' names as the log keeps them.
inline constexpr const char *kAuditLinkAdd = "add link";
inline constexpr const char *kAuditLinkDisable = "disable link";
inline constexpr const char *kAuditLinkEnable = "enable link";
inline constexpr const char *kAuditLinkDelete = "delete link";
inline constexpr const char *kAuditBlockAdd = "block host";
inline constexpr const char *kAuditBlockRemove = "unblock host";
inline constexpr const char *kAuditKeyAdd = "add key";
inline constexpr const char *kAuditKeyRevoke = "revoke key";
inline constexpr const char *kAuditKeyRate = "rate key";
inline constexpr const char *kAuditAdminKeyAdd = "add admin key";
inline constexpr const char *kAuditAdminKeyRevoke = "revoke admin key";

// A key as the log names it: its label and id, never the key.
inline std::string keyObject(std::int64_t id, std::string_view label)
{
    const std::string number = "#" + std::to_string(id);
    return label.empty() ? number : std::string(label) + " (" + number + ")";
}

// A rate or burst as keys list shows it; none: the global setting.
inline std::string rateDetail(const std::optional<double> &rate, const std::optional<double> &burst)
{
    if (!rate)
        return "default";
    const auto text = [](double v) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%g", v);
        return std::string(buffer);
    };
    return text(*rate) + "/s" + (burst ? " burst " + text(*burst) : std::string());
}

// A new link's long URL, and its ends when it has any.
inline std::string linkDetail(std::string_view long_url, const std::optional<std::int64_t> &expires = {},
    const std::optional<std::int64_t> &max_visits = {})
{
    std::string detail(long_url);
    if (expires) {
        const std::time_t t = std::time_t(*expires);
        std::tm tm {};
        gmtime_r(&t, &tm);
        char buffer[32];
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
        detail += std::string(", ends at ") + buffer;
    }
    if (max_visits)
        detail += ", ends after " + std::to_string(*max_visits) + " visits";
    return detail;
}

namespace audit_sql {

// Placeholder n in the engine's form, as link_sql::Marker.
using Marker = std::string (*)(int n);

// at, source, actor, admin_key_id, address, action, object, detail.
inline std::string insertEntry(Marker p)
{
    return "INSERT INTO audit_log (at, source, actor, admin_key_id, address, action, object, detail) VALUES ("
        + p(1) + ", " + p(2) + ", " + p(3) + ", " + p(4) + ", " + p(5) + ", " + p(6) + ", " + p(7) + ", "
        + p(8) + ")";
}

// Binds insertEntry's parameters through the engine's bind(text),
// bind(integer) and bind(optional integer), in order.
template <typename Bind> void bindEntry(const Actor &by, const AuditNote &what, std::int64_t at, Bind &&bind)
{
    bind(at);
    bind(std::int64_t(by.source));
    bind(std::string_view(by.name));
    bind(by.admin_key_id);
    bind(std::string_view(by.address));
    bind(std::string_view(what.action));
    bind(std::string_view(what.object));
    bind(std::string_view(what.detail));
}

// Newest first: with before, (1) the id to start below; then the limit.
inline std::string entriesQuery(bool before, Marker p)
{
    return std::string("SELECT id, at, source, actor, admin_key_id, address, action, object, detail FROM "
                       "audit_log")
        + (before ? " WHERE id < " + p(1) : std::string()) + " ORDER BY id DESC LIMIT " + p(before ? 2 : 1);
}

template <typename Row> AuditEntry entryFromRow(const Row &r)
{
    AuditEntry e;
    e.id = r.integer(0);
    e.at = r.integer(1);
    e.actor.source = AuditSource(r.integer(2));
    e.actor.name = r.text(3);
    e.actor.admin_key_id = r.optInteger(4);
    e.actor.address = r.text(5);
    e.what = { r.text(6), r.text(7), r.text(8) };
    return e;
}

// The rows of entriesQuery, asked for one more than the limit: that one only
// says there is a next page.
inline AuditPage pageOf(std::vector<AuditEntry> rows, int limit)
{
    AuditPage page;
    page.more = rows.size() > std::size_t(limit);
    if (page.more)
        rows.resize(std::size_t(limit));
    page.entries = std::move(rows);
    return page;
}

} // namespace audit_sql

} // namespace vessaro::server
