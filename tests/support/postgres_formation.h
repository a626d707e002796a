#pragma once

// A throwaway pg_auto_failover formation on 127.0.0.1 for the failover test
// and benchmark: scripts/postgres_formation.sh started, driven and removed.

#include <string>
#include <vector>

namespace vessaro::test {

class PostgresFormation
{
public:
    // pg_autoctl and PostgreSQL 15 are installed (Debian packages
    // postgresql-15-auto-failover, pg-auto-failover-cli and postgresql-15).
    static bool toolsInstalled();

    // Starts the formation; throws std::runtime_error with the script's
    // words when it cannot.
    PostgresFormation();
    // Stops the formation and removes its folder.
    ~PostgresFormation();
    PostgresFormation(const PostgresFormation &) = delete;
    PostgresFormation &operator=(const PostgresFormation &) = delete;

    // libpq's multi-host URL of the data nodes, for --database.
    const std::string &url() const { return m_url; }

    // Runs one of the script's commands on this formation (kill-primary,
    // wait-failover NODE, rejoin NODE, wait-sync…) and returns the first line
    // it printed; throws std::runtime_error when it fails.
    std::string run(const std::vector<std::string> &arguments);

private:
    std::string m_url;
    std::string m_dir;
};

} // namespace vessaro::test
