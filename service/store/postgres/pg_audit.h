#pragma once

// The audit log's row, written on a connection inside the transaction of
// the action it records (audit_log.h), and the log read back.

#include "store/audit_log.h"
#include "store/postgres/pg_connection.h"

#include <ctime>
#include <type_traits>

namespace vessaro::server::pg {

inline void recordAudit(Connection &db, const Actor &by, const AuditNote &what)
{
    static const BuiltStatement insert("audit_insert", audit_sql::insertEntry(marker));
    Params params;
    audit_sql::bindEntry(by, what, std::int64_t(std::time(nullptr)), [&](const auto &value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::optional<std::int64_t>>)
            value ? params.integer(*value) : params.null();
        else if constexpr (std::is_integral_v<T>)
            params.integer(value);
        else
            params.text(value);
    });
    db.exec(insert.statement, params);
}

inline AuditPage readAudit(Connection &db, const AuditQuery &query)
{
    static const BuiltStatement first("audit_first", audit_sql::entriesQuery(false, marker));
    static const BuiltStatement before("audit_before", audit_sql::entriesQuery(true, marker));
    Params params;
    if (query.before_id)
        params.integer(*query.before_id);
    params.integer(std::int64_t(query.limit) + 1);
    return audit_sql::pageOf(allRows(db.exec((query.before_id ? before : first).statement, params),
                                 audit_sql::entryFromRow<ResultRow>),
        query.limit);
}

// A key's label, for the record of a change to it (table: api_keys or admin_keys).
inline std::string keyLabel(Connection &db, bool admin_key, std::int64_t id)
{
    static const BuiltStatement apiKey("audit_api_key_label", "SELECT label FROM api_keys WHERE id = $1");
    static const BuiltStatement adminKey(
        "audit_admin_key_label", "SELECT label FROM admin_keys WHERE id = $1");
    return firstRow(db.exec((admin_key ? adminKey : apiKey).statement, Params().integer(id)),
        [](const ResultRow &r) { return r.text(0); })
        .value_or("");
}

} // namespace vessaro::server::pg
