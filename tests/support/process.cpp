/*
 * Starts child programs with posix_spawn, reads their output and makes sure they end. The
 * constructor puts each child in its own process group, and waitForExit() and kill() signal that
 * group to end its descendants too. waitForExit() is where the child is reaped: it records the
 * exit code, end time and CPU time, and a set m_exitCode tells the other methods that the process
 * ID must no longer be signalled. runProcess() combines this with a temporary folder for input and
 * output.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char **environ;

namespace vessaro::test {

namespace {

std::int64_t monotonicNanoseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

std::string readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TempDir::TempDir(const std::string &prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp() replaces the six X in place, so the pattern then holds the real path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder");
    m_path = pattern;
}

TempDir::~TempDir()
{
    // The overload with an error code is used because a destructor must not throw when removal
    // fails.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

Process::Process(const std::vector<std::string> &arguments, const Options &options)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.stdinPath.c_str(), O_RDONLY, 0);
    int pipeFds[2] = { -1, -1 };
    if (options.stdoutPath.empty()) {
        // Close-on-exec keeps both pipe ends out of the child; only the copy made on its standard
        // output survives.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(
            &actions, STDOUT_FILENO, options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (!options.stderrPath.empty())
        posix_spawn_file_actions_addopen(
            &actions, STDERR_FILENO, options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // dup2 onto itself clears close-on-exec, so the child keeps the descriptor.
    for (const int fd : options.inherited)
        posix_spawn_file_actions_adddup2(&actions, fd, fd);

    // This process's environment, each entry given replacing one of the same name.
    auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
    // Names are compared with their '=' included: "PATH=/bin" yields "PATH=". Inherited entries
    // that are overridden are left out, so no name is passed down twice on their account.
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry) {
        const std::string_view name = nameOf(*entry);
        const bool replaced = std::any_of(options.environment.begin(), options.environment.end(),
            [&](const std::string &given) { return nameOf(given) == name; });
        if (!replaced)
            environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    // Reserves the slot now, so that no vector growth falls between taking the start time and the
    // spawn.
    if (options.passStartTime)
        environment.emplace_back();

    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    // Taken as late as possible: everything from here on is the child's start.
    m_startedAt = std::chrono::steady_clock::now();
    if (options.passStartTime)
        environment.back() = "VESSARO_BENCH_T0_NS=" + std::to_string(monotonicNanoseconds());
    // These pointers refer into the strings of environment, so it must not change from here until
    // the spawn returns.
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Its own process group, so that what it starts (nginx's workers, say)
    // can be ended with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose ID is its own process ID, which is
    // what lets -m_pid address the group later.
    posix_spawnattr_setpgroup(&attributes, 0);
    // posix_spawn() does not search PATH, so the first argument must be a path to the program.
    const int error = ::posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copy of the write end, or readLine() would never see the end of
    // the output.
    if (pipeFds[1] >= 0)
        ::close(pipeFds[1]);
    if (error != 0) {
        if (pipeFds[0] >= 0)
            ::close(pipeFds[0]);
        throw std::runtime_error("cannot start " + arguments.front() + ": " + std::strerror(error));
    }
    m_stdoutFd = pipeFds[0];
}

Process::~Process()
{
    if (!m_exitCode)
        kill();
    if (m_stdoutFd >= 0)
        ::close(m_stdoutFd);
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Lines already buffered are served first, even after the pipe has closed or with a
        // timeout of zero. One read may bring several lines, and the rest waits in m_pending.
        const size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return line;
        }
        if (m_stdoutFd < 0)
            return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd waiting { m_stdoutFd, POLLIN, 0 };
        // A timeout or an interrupted poll goes round again, where the deadline is checked.
        if (::poll(&waiting, 1, int(left.count())) <= 0)
            continue;
        char chunk[4096];
        const ssize_t got = ::read(m_stdoutFd, chunk, sizeof chunk);
        if (got <= 0) {
            ::close(m_stdoutFd);
            // The next round finds no descriptor and returns nothing, and the destructor does not
            // close it a second time.
            m_stdoutFd = -1;
            continue;
        }
        m_pending.append(chunk, size_t(got));
    }
}

std::optional<int> Process::waitForExit(std::chrono::milliseconds timeout)
{
    if (m_exitCode)
        return m_exitCode;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Zeroed because waitid() with WNOHANG also succeeds when no child has ended; si_pid then
        // stays 0 and the group is left alone.
        siginfo_t ended {};
        if (::waitid(P_PID, id_t(m_pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == m_pid) {
            // Not reaped yet, so its group is still this child's: whatever it
            // left running (a killed nginx master's workers) ends with it.
            ::kill(-m_pid, SIGKILL);
        }
        int status = 0;
        rusage usage {};
        const pid_t done = ::wait4(m_pid, &status, WNOHANG, &usage);
        if (done == m_pid) {
            m_exitedAt = std::chrono::steady_clock::now();
            // User and system time together: 1 s + 250000 µs and 0 s + 500000 µs make 1.75 s.
            m_cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
            // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_exitCode;
        }
        // There is no child left to wait for, for example because it was reaped elsewhere, so its
        // real status is unknown.
        if (done < 0 && errno != EINTR) {
            m_exitCode = -1;
            return m_exitCode;
        }
        // Checked after the attempt to reap, so even a timeout of zero notices a child that has
        // already ended.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        // Polled rather than waited on, so that the wait stays bounded; a
        // millisecond is fine enough for what is timed with it.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

int Process::stop(int signal, std::chrono::milliseconds timeout)
{
    if (m_exitCode)
        return *m_exitCode;
    ::kill(m_pid, signal);
    // The signal goes to the child alone, giving it the chance to end its own workers; the group
    // gets SIGKILL once it has ended or the time is up.
    if (auto code = waitForExit(timeout))
        return *code;
    kill();
    // kill() leaves an exit code in each case, from the wait or as 137.
    return *m_exitCode;
}

void Process::kill()
{
    if (m_exitCode || m_pid <= 0)
        return;
    ::kill(-m_pid, SIGKILL);
    // SIGKILL cannot be caught: the end is near, but still bounded.
    if (!waitForExit(std::chrono::seconds(30)))
        m_exitCode = 128 + SIGKILL;
}

std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        // Entries such as "self" convert to 0 and are skipped.
        const pid_t pid = pid_t(std::atoi(entry.path().filename().c_str()));
        if (pid <= 0)
            continue;
        // After the command, which may hold spaces: the state, then the parent.
        const std::string stat = readFile(entry.path() / "stat");
        // The last parenthesis is sought because the command may contain one: "12 (a) b) S 7"
        // gives state S and parent 7. A process that vanished meanwhile reads as empty and is
        // skipped.
        const auto paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(paren + 1));
        std::string state;
        long ppid = 0;
        if (fields >> state >> ppid && ppid == parent && state != "Z")
            children.push_back(pid);
    }
    return children;
}

ProcessResult runProcess(const std::vector<std::string> &arguments, const std::string &input,
    const std::vector<std::string> &extra_env, std::chrono::milliseconds timeout)
{
    TempDir dir("vessaro-run");
    const auto in = dir.path() / "in";
    // The temporary stream is closed at the end of this statement, so the input is complete on
    // disk before the child opens it.
    std::ofstream(in, std::ios::binary) << input;
    Process::Options options;
    options.stdinPath = in.string();
    options.stdoutPath = (dir.path() / "out").string();
    options.stderrPath = (dir.path() / "err").string();
    options.environment = extra_env;
    ProcessResult result;
    {
        // The inner scope destroys the process, killing it if it overran, before its output is
        // read. Output goes to files, so a child that writes a lot cannot block on a full pipe.
        Process process(arguments, options);
        const auto code = process.waitForExit(timeout);
        result.exit_code = code.value_or(-1);
    }
    result.out = readFile(dir.path() / "out");
    result.err = readFile(dir.path() / "err");
    return result;
}

} // namespace vessaro::test
