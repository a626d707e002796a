/*
 * Gives each test a database of its own on a shared cluster and builds the connection strings for
 * it. Everything starts from the URL in the environment, which must be set before the conninfo and
 * URL builders are called. Creating and dropping both go through postgresExec(), which opens a
 * connection for each call and reports errors as test failures.
 */
#include "postgres_database.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace vessaro::test {

const char *postgresCluster()
{
    const char *uri = std::getenv("VESSARO_TEST_POSTGRES");
    return uri && *uri ? uri : nullptr;
}

std::string noPostgresCluster(std::string_view what)
{
    return "VESSARO_TEST_POSTGRES is not set; start a cluster with "
           "eval \"$(scripts/postgres_cluster.sh start)\" to run "
        + std::string(what);
}

void postgresExec(const std::string &sql, const std::string &conninfo)
{
    ASSERT_TRUE(postgresCluster()) << "VESSARO_TEST_POSTGRES is not set";
    PGconn *conn = PQconnectdb(conninfo.empty() ? postgresCluster() : conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        ADD_FAILURE() << PQerrorMessage(conn);
        PQfinish(conn);
        return;
    }
    PGresult *result = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(result);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << sql << ": " << PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
}

std::string postgresConninfo(const std::string &database)
{
    PQconninfoOption *options = PQconninfoParse(postgresCluster(), nullptr);
    std::string conninfo;
    for (auto *option = options; option && option->keyword; ++option) {
        const std::string value = option->val ? option->val : "";
        // Unset options come back with a null value and are left out; dbname is replaced at the
        // end.
        if (value.empty() || std::string(option->keyword) == "dbname")
            continue;
        std::string quoted;
        for (const char c : value) {
            // Inside single quotes libpq needs a backslash before a quote or backslash: it's
            // becomes 'it\'s'.
            if (c == '\'' || c == '\\')
                quoted += '\\';
            quoted += c;
        }
        conninfo += std::string(option->keyword) + "='" + quoted + "' ";
    }
    PQconninfoFree(options);
    return conninfo + "dbname='" + database + "'";
}

std::string postgresUrl(const std::string &database)
{
    std::string uri = postgresCluster();
    const auto query = uri.find('?');
    const std::string tail = query == std::string::npos ? "" : uri.substr(query);
    uri = uri.substr(0, query);
    return uri.substr(0, uri.rfind('/') + 1) + database + tail;
}

PostgresDatabase::PostgresDatabase(const std::string &prefix)
{
    static std::atomic<int> counter { 0 };
    // The process ID keeps parallel test programs apart, the counter the objects within one. The
    // name goes into SQL unquoted, so the prefix must be a plain lower-case identifier.
    m_name = prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    postgresExec("CREATE DATABASE " + m_name);
}

PostgresDatabase::~PostgresDatabase()
{
    postgresExec("DROP DATABASE IF EXISTS " + m_name + " WITH (FORCE)");
}

} // namespace vessaro::test
