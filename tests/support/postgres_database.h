#pragma once

// PostgreSQL for the tests: the test cluster that VESSARO_TEST_POSTGRES names
// (scripts/postgres_cluster.sh starts one), a database of a test's own on it,
// made fresh and dropped after, and plain SQL through libpq behind the back of
// the code under test.

#include <optional>
#include <string>
#include <string_view>

namespace vessaro::test {

// The cluster's URL, or nullptr when VESSARO_TEST_POSTGRES is unset or empty.
const char *postgresCluster();

// What a test says when it skips for want of the cluster; `what` completes
// "to run ...".
std::string noPostgresCluster(std::string_view what);

// Runs fixed SQL (no input of the test's) on the cluster's own database, or on
// the one conninfo names; a failure to connect or to run it fails the test.
void postgresExec(const std::string &sql, const std::string &conninfo = {});

// The cluster's connection settings with another database, as key='value'
// pairs (what the stores take).
std::string postgresConninfo(const std::string &database);
// The cluster's URL with another database in its path (what vessaro-server's
// --database takes).
std::string postgresUrl(const std::string &database);

// A fresh database named PREFIX_PID_N, made by the constructor and dropped
// (WITH (FORCE)) by the destructor. Needs the cluster.
class PostgresDatabase
{
public:
    explicit PostgresDatabase(const std::string &prefix);
    ~PostgresDatabase();
    PostgresDatabase(const PostgresDatabase &) = delete;
    PostgresDatabase &operator=(const PostgresDatabase &) = delete;

    const std::string &name() const { return m_name; }
    std::string conninfo() const { return postgresConninfo(m_name); }
    std::string url() const { return postgresUrl(m_name); }

private:
    std::string m_name;
};

} // namespace vessaro::test
