#pragma once

// The SQL of the link store that both engines share, and the reading of its
// rows, the way admin_queries.h does it for the admin side: each engine writes
// its parameters its own way ("?1" or "$1"), so the text is built with a
// marker, and its row type reads column n with text(n), integer(n),
// optInteger(n) and optReal(n). What an engine says in its own words (its JSON
// functions for visits, its health check) stays with the engine.

#include "store/store.h"

#include <array>
#include <string>

namespace vessaro::server::link_sql {

// Placeholder n in the engine's form.
using Marker = std::string (*)(int n);

// The columns Link is read from, in order: links as l, visit_counts as v.
inline constexpr const char *kLinkColumns
    = "l.code, l.key_id, l.long_url, l.created, COALESCE(v.visits, 0), v.last_visit";

// A Link out of a row that starts with kLinkColumns (in the order of Link's
// members).
template <typename Row> Link linkFromRow(const Row &r)
{
    return { r.text(0), r.integer(1), r.text(2), r.integer(3), r.integer(4), r.optInteger(5) };
}

// The columns KeyRecord is read from, in the order of its members.
inline constexpr const char *kKeyColumns = "id, label, last_two, created, revoked, rate_per_second, burst";

template <typename Row> KeyRecord keyFromRow(const Row &r)
{
    return { r.integer(0), r.text(1), r.text(2), r.integer(3), r.optInteger(4), r.optReal(5), r.optReal(6) };
}

// A key's link for a URL: key_id, url_hash.
inline std::string findLinkByUrl(Marker p)
{
    return "SELECT code, state FROM links WHERE key_id = " + p(1) + " AND url_hash = " + p(2)
        + " AND kind = 0";
}

// A row of findLinkByUrl: its code, or an empty one when the link was taken
// down (see Store::shortenBatch).
template <typename Row> std::string existingCodeFromRow(const Row &r)
{
    return r.integer(1) == 0 ? r.text(0) : std::string();
}

// code, key_id, url_hash, long_url, created, host_reversed; whether the link
// was inserted is the count of rows it changed, for an engine that gives it
// for nothing (SQLite: RETURNING costs it a table of the rows returned).
inline std::string insertLinkCounted(Marker p)
{
    return "INSERT INTO links (code, key_id, url_hash, long_url, created, host_reversed) VALUES (" + p(1)
        + ", " + p(2) + ", " + p(3) + ", " + p(4) + ", " + p(5) + ", " + p(6) + ") "
        + "ON CONFLICT DO NOTHING";
}

// As insertLinkCounted; a row (the code) comes back only when the link was
// inserted.
inline std::string insertLink(Marker p)
{
    return insertLinkCounted(p) + " RETURNING code";
}

// code: the long URL of an active link without an end.
inline std::string resolve(Marker p)
{
    return "SELECT long_url FROM links WHERE code = " + p(1)
        + " AND state = 0 AND expires IS NULL AND max_visits IS NULL";
}

// code, key_id, url_hash, long_url, created, host_reversed, kind, expires,
// max_visits; a row (the code) comes back only when the link was inserted.
inline std::string insertOwnLink(Marker p)
{
    return "INSERT INTO links (code, key_id, url_hash, long_url, created, host_reversed, kind, expires, "
           "max_visits) VALUES ("
        + p(1) + ", " + p(2) + ", " + p(3) + ", " + p(4) + ", " + p(5) + ", " + p(6) + ", " + p(7) + ", "
        + p(8) + ", " + p(9) + ") ON CONFLICT DO NOTHING RETURNING code";
}

// code: long_url, state of the link that has it.
inline std::string linkByCode(Marker p)
{
    return "SELECT long_url, state FROM links WHERE code = " + p(1);
}

// code: long_url, expires, max_visits and the visits written, of an active
// link with an end.
inline std::string endingLink(Marker p)
{
    return "SELECT l.long_url, l.expires, l.max_visits, COALESCE(v.visits, 0) FROM links l "
           "LEFT JOIN visit_counts v ON v.code = l.code WHERE l.code = "
        + p(1) + " AND l.state = 0 AND (l.expires IS NOT NULL OR l.max_visits IS NOT NULL)";
}

template <typename Row> EndingLink endingLinkFromRow(const Row &r)
{
    return { r.text(0), r.optInteger(1), r.optInteger(2), r.integer(3) };
}

// key_id, code: kLinkColumns.
inline std::string linkOfKey(Marker p)
{
    return std::string("SELECT ") + kLinkColumns
        + " FROM links l LEFT JOIN visit_counts v ON v.code = l.code WHERE l.key_id = " + p(1)
        + " AND l.code = " + p(2);
}

// digest, last_two, label, created: kKeyColumns of the new key.
inline std::string addKey(Marker p)
{
    return "INSERT INTO api_keys (digest, last_two, label, created) VALUES (" + p(1) + ", " + p(2) + ", "
        + p(3) + ", " + p(4) + ") RETURNING " + kKeyColumns;
}

// digest: kKeyColumns.
inline std::string findKey(Marker p)
{
    return std::string("SELECT ") + kKeyColumns + " FROM api_keys WHERE digest = " + p(1);
}

inline std::string listKeys(Marker)
{
    return std::string("SELECT ") + kKeyColumns + " FROM api_keys ORDER BY id";
}

// id, the time of revoking; a key revoked before keeps its time.
inline std::string revokeKey(Marker p)
{
    return "UPDATE api_keys SET revoked = COALESCE(revoked, " + p(2) + ") WHERE id = " + p(1);
}

// id, rate_per_second, burst.
inline std::string setKeyRate(Marker p)
{
    return "UPDATE api_keys SET rate_per_second = " + p(2) + ", burst = " + p(3) + " WHERE id = " + p(1);
}

// For the migration step that rewraps the keys' digests.
inline std::string listDigests(Marker)
{
    return "SELECT id, digest FROM api_keys";
}

// id, digest.
inline std::string setDigest(Marker p)
{
    return "UPDATE api_keys SET digest = " + p(2) + " WHERE id = " + p(1);
}

// The statements above, which each engine prepares once per connection as the
// first of its table (its own follow from kSharedCount on), by id.
enum SharedStatement {
    FindLinkByUrl,
    InsertLink,
    Resolve,
    LinkOfKey,
    AddKey,
    FindKey,
    ListKeys,
    RevokeKey,
    SetKeyRate,
    ListDigests,
    SetDigest,
    InsertOwnLink,
    LinkByCode,
    EndingLinkOfCode,
};
inline constexpr int kSharedCount = EndingLinkOfCode + 1;

// By id: the name PostgreSQL prepares the statement under, and its text.
struct SharedStatementText
{
    const char *name;
    std::string (*text)(Marker p);
};
inline constexpr SharedStatementText kSharedStatements[kSharedCount] = {
    { "find_link_by_url", findLinkByUrl },
    { "insert_link", insertLink },
    { "resolve", resolve },
    { "link_of_key", linkOfKey },
    { "add_key", addKey },
    { "find_key", findKey },
    { "list_keys", listKeys },
    { "revoke_key", revokeKey },
    { "set_key_rate", setKeyRate },
    { "list_digests", listDigests },
    { "set_digest", setDigest },
    { "insert_own_link", insertOwnLink },
    { "link_by_code", linkByCode },
    { "ending_link", endingLink },
};

// The texts of the shared statements in the engine's form, by id.
inline std::array<std::string, kSharedCount> sharedTexts(Marker p)
{
    std::array<std::string, kSharedCount> texts;
    for (int id = 0; id < kSharedCount; ++id)
        texts[std::size_t(id)] = kSharedStatements[id].text(p);
    return texts;
}

} // namespace vessaro::server::link_sql
