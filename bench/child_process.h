#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vessaro::bench {

// A program started from here, timed from just before it is spawned. Every
// wait is bounded; a child still running when the object goes is killed.
class ChildProcess
{
public:
    struct Options
    {
        std::string stdinPath = "/dev/null";
        // Empty: standard output comes back through readLine().
        std::string stdoutPath;
        // "NAME=value" entries added to this process's environment.
        std::vector<std::string> environment;
        // Also hands down VESSARO_BENCH_T0_NS, the monotonic time just
        // before the spawn, so that the child can time its own start.
        bool passStartTime = false;
    };

    ChildProcess(const std::vector<std::string> &arguments, const Options &options);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return m_pid; }
    std::chrono::steady_clock::time_point startedAt() const { return m_startedAt; }

    // One line of standard output without its line end; nothing when the
    // output ended or no line came within the timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    // The exit code (128 + signal when killed by one) once the child has
    // ended, or nothing while it is still running after the timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    std::optional<std::chrono::steady_clock::time_point> exitedAt() const { return m_exitedAt; }
    // User and system time the child used, once it has ended.
    double cpuSeconds() const { return m_cpuSeconds; }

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

} // namespace vessaro::bench
