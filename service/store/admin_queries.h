#pragma once

// The SQL of the admin store that both engines share; each engine writes its
// parameters its own way ("?1" or "$1"), so the text is built with a marker.

#include "store/admin_store.h"

#include <string>

namespace vessaro::server::admin_sql {

// Placeholder n in the engine's form.
using Marker = std::string (*)(int n);

// The columns AdminLink is read from, in order.
inline constexpr const char *kLinkColumns
    = "l.code, l.key_id, l.long_url, l.created, l.visits, l.last_visit, l.state, l.state_reason, "
      "l.state_changed, COALESCE(k.label, '')";

// One statement per combination of filters (bit 0 code, 1 key, 2 host, 3
// before), so that each can use its index. Parameters in that order, then the limit.
inline std::string linksQuery(unsigned filters, Marker p)
{
    std::string sql = std::string("SELECT ") + kLinkColumns
        + " FROM links l LEFT JOIN api_keys k ON k.id = l.key_id WHERE 1 = 1";
    int n = 0;
    if (filters & 1)
        sql += " AND l.code = " + p(++n);
    if (filters & 2)
        sql += " AND l.key_id = " + p(++n);
    if (filters & 4)
        sql += " AND l.host = " + p(++n);
    if (filters & 8) {
        // As a row value, so that the index seeks to the page: spelt out with
        // OR, the engine walks every newer link first.
        sql += " AND (l.created, l.code) < (" + p(n + 1) + ", " + p(n + 2) + ")";
        n += 2;
    }
    return sql + " ORDER BY l.created DESC, l.code DESC LIMIT " + p(++n);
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
    return std::string("INSERT INTO ") + shape.name + " (" + columns + ") VALUES (" + values
        + ") ON CONFLICT (" + key + ") DO UPDATE SET " + updates;
}

} // namespace vessaro::server::admin_sql
