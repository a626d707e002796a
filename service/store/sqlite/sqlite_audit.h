#pragma once

// The audit log's row, written on a connection inside the transaction of
// the action it records (audit_log.h), and the log read back.

#include "store/audit_log.h"
#include "store/sqlite/sqlite_connection.h"

#include <ctime>

namespace vessaro::server::sqlite {

inline void recordAudit(Connection &c, const Actor &by, const AuditNote &what)
{
    auto s = c.statement(audit_sql::insertEntry(marker));
    int n = 0;
    audit_sql::bindEntry(
        by, what, std::int64_t(std::time(nullptr)), [&](const auto &value) { s.bind(++n, value); });
    s.step();
}

inline AuditPage readAudit(Connection &c, const AuditQuery &query)
{
    auto s = c.statement(audit_sql::entriesQuery(query.before_id.has_value(), marker));
    int n = 0;
    if (query.before_id)
        s.bind(++n, *query.before_id);
    s.bind(++n, std::int64_t(query.limit) + 1);
    return audit_sql::pageOf(allRows(s, audit_sql::entryFromRow<Statement>), query.limit);
}

} // namespace vessaro::server::sqlite
