// Item 10: shortens of new URLs under wrk with one and with 32 clients, beside
// raw commits of the same rows into the same schema on the same disk, on
// SQLite and on PostgreSQL.

#include "parts.h"
#include "raw_databases.h"
#include "shared.h"
#include "wrk_load.h"

#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::bench {

namespace {

int g_loads = 0; // makes every shortened URL of the whole run new

// Shortens/s of the server with one and with 32 clients beside the raw
// database's rows/s of one-row commits and of 32-row transactions, with the
// rows the server put in each commit under 32 clients.
template <typename Raw>
void compareShortens(
    const QString &engine, Raw &raw, int port, int adminPort, pid_t pid, const std::string &key)
{
    double rawOne = 0, rawBatch = 0, one = 0, many = 0, links = 0, batches = 0;
    for (int rep = 0; rep < g_counts.reps; ++rep) {
        rawOne = std::max(rawOne, onCore(kServerCore, [&] { return raw.rowsPerSecond(1); }));
        one = std::max(one,
            runWrk(port, kShortenScript, { key, "r" + std::to_string(++g_loads) }, 1, { pid }).perSecond);
        rawBatch = std::max(rawBatch, onCore(kServerCore, [&] { return raw.rowsPerSecond(32); }));
        const auto before = linksAndBatches(adminPort);
        many = std::max(many,
            runWrk(port, kShortenScript, { key, "r" + std::to_string(++g_loads) }, 32, { pid }).perSecond);
        const auto after = linksAndBatches(adminPort);
        links += after.first - before.first;
        batches += after.second - before.second;
    }
    printRow(u"10"_s, u"%1, one client: raw one-row commits / shortens, per s"_s.arg(engine),
        perSecond(rawOne) + u" / "_s + perSecond(one));
    printRow(u"10"_s, u"%1, one client: shortens / raw one-row commits"_s.arg(engine),
        formatRatio(one / rawOne), u">= 0.8 x"_s, verdict(one / rawOne >= 0.8));
    printRow(u"10"_s, u"%1, 32 clients: raw 32-row transactions / shortens, per s"_s.arg(engine),
        perSecond(rawBatch) + u" / "_s + perSecond(many));
    printRow(u"10"_s, u"%1, 32 clients: rows per commit of the server"_s.arg(engine),
        QString::number(batches > 0 ? links / batches : 0, 'f', 1));
    printRow(u"10"_s, u"%1, 32 clients: shortens / raw 32-row transactions"_s.arg(engine),
        formatRatio(many / rawBatch), u">= 0.8 x"_s, verdict(many / rawBatch >= 0.8));
}

} // namespace

void shortens()
{
    note(u"shortens: vessaro-server on SQLite against raw SQLite commits"_s);
    {
        const std::string database = sqliteDatabase(g_folder / "shortens.db");
        const std::string key = keyOf(database);
        auto server = startServer(database, "shortens");
        RawSqlite raw("raw.db");
        compareShortens(u"SQLite"_s, raw, server->port(), server->adminPort(), server->pid(), key);
    }

    if (!postgresUri()) {
        note(u"VESSARO_TEST_POSTGRES is not set: the PostgreSQL rows are left out"_s);
        printRow(u"10"_s, u"shortens on PostgreSQL"_s, u"not run (no cluster)"_s);
        return;
    }
    note(u"shortens: vessaro-server on PostgreSQL against raw libpq commits"_s);
    const std::string suffix = std::to_string(getpid());
    const auto dropDatabases = [&] {
        postgresExec("DROP DATABASE IF EXISTS bench_raw_" + suffix + " WITH (FORCE)");
        postgresExec("DROP DATABASE IF EXISTS bench_server_" + suffix + " WITH (FORCE)");
    };
    postgresExec("CREATE DATABASE bench_raw_" + suffix);
    postgresExec("CREATE DATABASE bench_server_" + suffix);
    try {
        const std::string database = postgresDatabase("bench_server_" + suffix);
        const std::string key = keyOf(database);
        auto server = startServer(database, "postgres");
        RawPostgres raw(postgresDatabase("bench_raw_" + suffix));
        compareShortens(u"PostgreSQL"_s, raw, server->port(), server->adminPort(), server->pid(), key);
    } catch (...) {
        dropDatabases();
        throw;
    }
    dropDatabases();
}

} // namespace vessaro::bench
