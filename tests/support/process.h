#pragma once

// Programs started from the tests and the benchmarks: one launcher for all of
// them. Every wait is bounded; a child still running when its object goes is
// killed.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vessaro::test {

// A fresh temporary folder, removed with everything in it at destruction.
class TempDir
{
public:
    explicit TempDir(const std::string &prefix = "vessaro-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

class Process
{
public:
    struct Options
    {
        std::string stdinPath = "/dev/null";
        // Empty: standard output comes back through readLine().
        std::string stdoutPath;
        // Empty: this process's own standard error. A file is appended to.
        std::string stderrPath;
        // "NAME=value" entries added to this process's environment.
        std::vector<std::string> environment;
        // Also hands down VESSARO_BENCH_T0_NS, the monotonic time just
        // before the spawn, so that the child can time its own start.
        bool passStartTime = false;
        // Descriptors the child keeps open under the same numbers (e.g. a
        // listening socket a server takes over).
        std::vector<int> inherited;
    };

    Process(const std::vector<std::string> &arguments, const Options &options);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return m_pid; }
    std::chrono::steady_clock::time_point startedAt() const { return m_startedAt; }

    // One line of standard output without its line end; nothing when the
    // output ended or no line came within the timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    // The exit code (128 + signal when killed by one) once the child has
    // ended, or nothing while it is still running after the timeout. Once it
    // has ended, every process still in its process group is killed: a test
    // leaves nothing of what it started running.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    std::optional<std::chrono::steady_clock::time_point> exitedAt() const { return m_exitedAt; }
    // User and system time the child used, once it has ended.
    double cpuSeconds() const { return m_cpuSeconds; }

    // Sends the signal, then waits for the end; SIGKILL when it has not ended
    // within the timeout. Returns the exit code as waitForExit() does.
    int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void kill();

private:
    pid_t m_pid = -1;
    int m_stdoutFd = -1;
    std::string m_pending;
    std::chrono::steady_clock::time_point m_startedAt;
    std::optional<int> m_exitCode;
    std::optional<std::chrono::steady_clock::time_point> m_exitedAt;
    double m_cpuSeconds = 0;
};

struct ProcessResult
{
    int exit_code = -1; // 128 + signal when ended by one; -1 when it had to be killed at the deadline
    std::string out;
    std::string err;
};

// The whole of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path &path);

// The running processes whose parent is pid (nginx's worker under its master).
std::vector<pid_t> childrenOf(pid_t parent);

// Runs a program to its end with input on standard input; killed after the timeout.
ProcessResult runProcess(const std::vector<std::string> &arguments, const std::string &input = {},
    const std::vector<std::string> &extra_env = {},
    std::chrono::milliseconds timeout = std::chrono::minutes(2));

} // namespace vessaro::test
