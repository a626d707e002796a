/*
 * Drives a shell script through child processes: the constructor starts a formation and takes its
 * URL and folder from the export lines printed, run() passes that folder to each further command,
 * and the destructor stops the formation.
 */
#include "postgres_formation.h"

#include "process.h"

#include <unistd.h>

#include <stdexcept>

namespace vessaro::test {
namespace {

const std::string kScript = VESSARO_SOURCE_DIR "/scripts/postgres_formation.sh";
// Every step of the script waits with deadlines of its own; this bounds the whole call.
constexpr auto kScriptDeadline = std::chrono::minutes(4);

// The value of `export NAME='value'` in the script's output.
std::string exported(const std::string &output, const std::string &name)
{
    // The name is matched together with the =' after it, so that looking for
    // VESSARO_TEST_FORMATION cannot hit VESSARO_TEST_FORMATION_DIR; a name not printed gives an
    // empty string.
    const std::string start = "export " + name + "='";
    const auto at = output.find(start);
    if (at == std::string::npos)
        return {};
    const auto end = output.find('\'', at + start.size());
    return output.substr(at + start.size(), end - at - start.size());
}

} // namespace

bool PostgresFormation::toolsInstalled()
{
    return access("/usr/bin/pg_autoctl", X_OK) == 0 && access("/usr/lib/postgresql/15/bin/initdb", X_OK) == 0;
}

PostgresFormation::PostgresFormation()
{
    const ProcessResult started = runProcess({ kScript, "start" }, {}, {}, kScriptDeadline);
    m_url = exported(started.out, "VESSARO_TEST_FORMATION");
    m_dir = exported(started.out, "VESSARO_TEST_FORMATION_DIR");
    if (started.exit_code != 0 || m_url.empty() || m_dir.empty())
        throw std::runtime_error(
            "postgres_formation.sh start failed (" + std::to_string(started.exit_code) + "): " + started.err);
}

PostgresFormation::~PostgresFormation()
{
    runProcess({ kScript, "stop", m_dir }, {}, {}, kScriptDeadline);
}

std::string PostgresFormation::run(const std::vector<std::string> &arguments)
{
    std::vector<std::string> command { kScript };
    command.insert(command.end(), arguments.begin(), arguments.end());
    // The folder goes last: {"rejoin", "2"} runs the script with rejoin, 2 and the folder.
    command.push_back(m_dir);
    const ProcessResult done = runProcess(command, {}, {}, kScriptDeadline);
    if (done.exit_code != 0)
        throw std::runtime_error("postgres_formation.sh " + arguments.front() + " failed: " + done.err);
    // Without a newline find() gives npos and the whole output is returned.
    return done.out.substr(0, done.out.find('\n'));
}

} // namespace vessaro::test
