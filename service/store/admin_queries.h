#pragma once

// The SQL of the admin store that both engines share, and the reading of its
// rows; each engine writes its parameters its own way ("?1" or "$1"), so the
// text is built with a marker.

#include "store/admin_store.h"
#include "store/host_key.h"
#include "store/link_queries.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vessaro::server::admin_sql {

using link_sql::Marker;

// The columns AdminLink is read from after link_sql::kLinkColumns, with
// api_keys as k.
inline constexpr const char *kStateColumns
    = "l.state, l.state_reason, l.state_changed, COALESCE(k.label, ''), l.expires, l.max_visits";

// An AdminLink out of a row of link_sql::kLinkColumns, then kStateColumns;
// the engine's row reads column n with text(n), integer(n) and optInteger(n).
template <typename Row> AdminLink linkFromRow(const Row &r)
{
    AdminLink a;
    a.link = link_sql::linkFromRow(r);
    a.state = LinkState(r.integer(6));
    a.reason = r.text(7);
    a.state_changed = r.optInteger(8);
    a.key_label = r.text(9);
    a.expires = r.optInteger(10);
    a.max_visits = r.optInteger(11);
    return a;
}

// The audit log's name of a change of a link's state.
inline const char *linkStateAction(LinkState state)
{
    switch (state) {
    case LinkState::Disabled:
        return kAuditLinkDisable;
    case LinkState::Deleted:
        return kAuditLinkDelete;
    default:
        return kAuditLinkEnable;
    }
}

// An AdminKey out of a row of id, label, last_two, created, revoked.
template <typename Row> AdminKey adminKeyFromRow(const Row &r)
{
    return { r.integer(0), r.text(1), r.text(2), r.integer(3), r.optInteger(4) };
}

// Filters of a links query beyond linksQuery's first four: a part of the
// long URL (16; PostgreSQL's planner may read it from its trigram index), and
// the condition, plus one, from bit 8.
inline constexpr unsigned kContains = 16;
inline constexpr unsigned kConditionShift = 8;

inline std::optional<LinkCondition> conditionFilter(unsigned filters)
{
    const unsigned c = filters >> kConditionShift;
    return c ? std::optional(LinkCondition(c - 1)) : std::nullopt;
}

// The SQL of a condition, with the time as the parameter it is given, if it
// needs one. The redundant first terms are those of the partial indexes
// links_taken_down and links_ending (schema 10), so that the engine may read
// a rare condition's links from them.
inline std::string conditionSql(LinkCondition condition, const std::string &now)
{
    constexpr const char *ending = "(l.expires IS NOT NULL OR l.max_visits IS NOT NULL) AND l.state = 0";
    switch (condition) {
    case LinkCondition::Disabled:
        return "l.state <> 0 AND l.state = 1";
    case LinkCondition::Deleted:
        return "l.state <> 0 AND l.state = 2";
    case LinkCondition::Expired:
        return std::string(ending) + " AND l.expires <= " + now;
    case LinkCondition::Ended:
        return std::string(ending) + " AND (l.expires IS NULL OR l.expires > " + now
            + ") AND COALESCE(v.visits, 0) >= l.max_visits";
    default:
        return "l.state = 0 AND (l.expires IS NULL OR l.expires > " + now
            + ") AND (l.max_visits IS NULL OR COALESCE(v.visits, 0) < l.max_visits)";
    }
}

inline bool conditionNeedsTime(LinkCondition condition)
{
    return condition != LinkCondition::Disabled && condition != LinkCondition::Deleted;
}

// A LIKE pattern that matches text anywhere, its wildcards taken literally
// (ESCAPE '\').
inline std::string containsPattern(std::string_view text)
{
    std::string pattern = "%";
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

// One statement per combination of filters (bit 0 code, 1 key, 2 host, 3
// before; then the ones above), so that each can use its index. Parameters in
// that order, then the limit: the host's first and last key (hostKeyRange),
// before's created and code, the pattern of contains, the condition's time. A host search walks the host
// index (host_reversed, created, code) backwards; its keyset takes the host's first key, then the row value
// (host key, created, code) that bounds the page above, in place of the last key: bindLinksQuery makes sure
// it lies inside the host's range. like: the engine's ASCII case-blind LIKE.
inline std::string linksQuery(unsigned filters, Marker p, const char *like = "LIKE")
{
    std::string sql = std::string("SELECT ") + link_sql::kLinkColumns + ", " + kStateColumns;
    sql += " FROM links l LEFT JOIN api_keys k ON k.id = l.key_id LEFT JOIN visit_counts v ON v.code = "
           "l.code WHERE 1 = 1";
    int n = 0;
    if (filters & 1)
        sql += " AND l.code = " + p(++n);
    if (filters & 2)
        sql += " AND l.key_id = " + p(++n);
    const bool byHost = filters & 4;
    if (byHost && (filters & 8)) {
        // As one row value, so that the index seeks to the page.
        sql += " AND l.host_reversed >= " + p(n + 1) + " AND (l.host_reversed, l.created, l.code) < ("
            + p(n + 2) + ", " + p(n + 3) + ", " + p(n + 4) + ")";
        n += 4;
    } else if (byHost) {
        // hostKeyRange: the host and every name under it.
        sql += " AND l.host_reversed >= " + p(n + 1) + " AND l.host_reversed < " + p(n + 2);
        n += 2;
    } else if (filters & 8) {
        // As a row value, so that the index seeks to the page: spelt out with
        // OR, the engine walks every newer link first.
        sql += " AND (l.created, l.code) < (" + p(n + 1) + ", " + p(n + 2) + ")";
        n += 2;
    }
    if (filters & kContains)
        sql += std::string(" AND l.long_url ") + like + " " + p(++n) + " ESCAPE '\\'";
    if (const auto condition = conditionFilter(filters))
        sql += " AND " + conditionSql(*condition, conditionNeedsTime(*condition) ? p(++n) : "");
    return sql + (byHost ? " ORDER BY l.host_reversed DESC," : " ORDER BY")
        + " l.created DESC, l.code DESC LIMIT " + p(++n);
}

// The filters of a query, as linksQuery numbers them.
inline unsigned linksFilters(const LinkQuery &query)
{
    const bool keyset = query.before && (query.host.empty() || !query.before_host.empty());
    unsigned filters = (query.code.empty() ? 0 : 1) | (query.key_id ? 2 : 0) | (query.host.empty() ? 0 : 4)
        | (keyset ? 8 : 0);
    if (!query.contains.empty())
        filters |= kContains;
    if (query.condition)
        filters |= (unsigned(*query.condition) + 1) << kConditionShift;
    return filters;
}

// Binds linksQuery's parameters through the engine's bind(text) and
// bind(integer), in order.
template <typename Bind> void bindLinksQuery(const LinkQuery &query, unsigned filters, Bind &&bind)
{
    if (filters & 1)
        bind(query.code);
    if (filters & 2)
        bind(*query.key_id);
    if (filters & 4) {
        const auto [first, last] = hostKeyRange(hostMatchKey(query.host));
        bind(first);
        if (filters & 8) {
            // A host key past the range would let in the names after it; the
            // last key is past every name in the range and is no stored key.
            const std::string from = reversedHostKey(hostMatchKey(query.before_host));
            bind(std::min(from, last));
        } else {
            bind(last);
        }
    }
    if (filters & 8) {
        bind(query.before->first);
        bind(query.before->second);
    }
    if (filters & kContains)
        bind(containsPattern(query.contains));
    if (const auto condition = conditionFilter(filters); condition && conditionNeedsTime(*condition))
        bind(query.now);
    bind(std::int64_t(query.limit) + 1);
}

// The rows of linksQuery, asked for one more than the limit: that one only
// says there is a next page.
inline LinkPage pageOf(std::vector<AdminLink> rows, int limit)
{
    LinkPage page;
    page.more = rows.size() > std::size_t(limit);
    if (page.more)
        rows.resize(std::size_t(limit));
    page.links = std::move(rows);
    return page;
}

inline std::string readRowsQuery(CopiedTable table, bool after, Marker p, const char *blob_to_hex = nullptr)
{
    const CopiedTableShape &shape = shapeOf(table);
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < shape.columns.size(); ++i) {
        const auto &[name, type] = shape.columns[i];
        sql += i ? ", " : "";
        sql += type == 'b' && blob_to_hex ? std::string(blob_to_hex) + "(" + name + ")" : std::string(name);
    }
    std::string key;
    std::string values;
    for (int i = 0; i < shape.key_columns; ++i) {
        key += std::string(i ? ", " : "") + shape.columns[std::size_t(i)].first;
        values += (i ? ", " : "") + p(i + 1);
    }
    sql += std::string(" FROM ") + shape.name;
    if (after)
        sql += " WHERE (" + key + ") > (" + values + ")";
    return sql + " ORDER BY " + key + " LIMIT " + p(after ? shape.key_columns + 1 : 1);
}

// A block disables a host's links this many at a time, each batch in a
// transaction of its own, so that shortens go on in between.
inline constexpr int kBlockBatch = 1000;

// Where a block of a host starts: the host's match key (hostMatchKey), the
// end of its hostKeyRange, and the index position before the first batch
// (see blockBatchQuery).
struct BlockStart
{
    std::string key;
    std::string last;
    std::tuple<std::string, std::int64_t, std::string> after;
};

inline BlockStart blockStartOf(std::string_view host)
{
    std::string key = hostMatchKey(host);
    auto [first, last] = hostKeyRange(key);
    return { std::move(key), std::move(last),
        { std::move(first), std::numeric_limits<std::int64_t>::min(), "" } };
}

// The next batch of links below the end of a hostKeyRange (1) after the
// index position (host_reversed, created, code) (2, 3, 4), whatever their
// state, at most (5): the last row is where the next batch starts. The first
// batch starts at (the range's first, lowest created, ""). Only the row value
// bounds it from below, so that SQLite seeks to it instead of walking the
// batches done before.
inline std::string blockBatchQuery(Marker p)
{
    return "SELECT host_reversed, created, code FROM links WHERE (host_reversed, created, code) > (" + p(2)
        + ", " + p(3) + ", " + p(4) + ") AND host_reversed < " + p(1)
        + " ORDER BY host_reversed, created, code LIMIT " + p(5);
}

// Copied links carry no host key: each side keeps its own, from the long URL,
// bound after the shape's columns.
inline std::optional<std::string> hostKeyOfRow(CopiedTable table, const Row &row)
{
    if (table != CopiedTable::Links)
        return std::nullopt;
    return reversedHostKeyOfUrl(row[3].value_or("")); // long_url
}

inline std::string writeRowQuery(CopiedTable table, Marker p)
{
    const CopiedTableShape &shape = shapeOf(table);
    std::string columns;
    std::string values;
    std::string key;
    std::string updates;
    for (std::size_t i = 0; i < shape.columns.size(); ++i) {
        const char *name = shape.columns[i].first;
        columns += std::string(i ? ", " : "") + name;
        values += (i ? ", " : "") + p(int(i) + 1);
        if (int(i) < shape.key_columns)
            key += std::string(key.empty() ? "" : ", ") + name;
        else
            updates += std::string(updates.empty() ? "" : ", ") + name + " = excluded." + name;
    }
    if (table == CopiedTable::Links) {
        columns += ", host_reversed";
        values += ", " + p(int(shape.columns.size()) + 1);
        updates += ", host_reversed = excluded.host_reversed";
    }
    return std::string("INSERT INTO ") + shape.name + " (" + columns + ") VALUES (" + values
        + ") ON CONFLICT (" + key + ") DO UPDATE SET " + updates;
}

} // namespace vessaro::server::admin_sql
