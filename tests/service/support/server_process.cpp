/*
 * Starts programs by fork and execv with their standard streams tied to files, and collects their
 * exit codes. A one-shot run waits for the end and reads its output back from a temporary folder,
 * while the background server counts as ready once its log names the port it was given. A positive
 * m_pid stands for a child not yet waited for; stop and the destructor both act on that.
 */
#include "server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vessaro::test {

namespace {

std::string readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &in_path, const std::string &out_path,
    const std::string &err_path, const std::vector<std::string> &extra_env)
{
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = open(in_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Appending keeps what earlier runs wrote to the same log, which is why the ServerProcess
        // constructor skips the old length.
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || out < 0 || err < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const std::string &e : extra_env)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached when execv fails. _exit ends the child without running exit handlers or flushing
        // buffers copied from the test process; the caller sees code 127.
        _exit(127);
    }
    return pid;
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vessaro-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

ProcessResult runProcess(
    const std::vector<std::string> &argv, const std::string &input, const std::vector<std::string> &extra_env)
{
    TempDir dir;
    const auto in = dir.path() / "in";
    // The unnamed stream closes at the end of this statement, so the input is written out before
    // the child opens it.
    std::ofstream(in, std::ios::binary) << input;
    const pid_t pid
        = spawn(argv, in.string(), (dir.path() / "out").string(), (dir.path() / "err").string(), extra_env);
    ProcessResult result;
    result.exit_code = waitFor(pid);
    result.out = readFile(dir.path() / "out");
    result.err = readFile(dir.path() / "err");
    return result;
}

ServerProcess::ServerProcess(
    const std::string &server, const std::vector<std::string> &args, std::filesystem::path log_file)
    : m_log(std::move(log_file))
{
    std::vector<std::string> argv { server, "serve", "--listen", "127.0.0.1:0", "--admin-listen",
        "127.0.0.1:0" };
    argv.insert(argv.end(), args.begin(), args.end());
    // Measured before the spawn, so a listening line left by an earlier server in the same log is
    // not taken for this one's port.
    const auto logBefore = readFile(m_log).size();
    m_pid = spawn(argv, "/dev/null", "/dev/null", m_log.string(), {});
    // Waits for the line that tells the port; the server writes it once bound.
    const std::regex listening("event=listening address=\\S+ port=([0-9]+)");
    for (;;) {
        const std::string text = readFile(m_log).substr(logBefore);
        std::smatch match;
        if (std::regex_search(text, match, listening)) {
            m_port = static_cast<unsigned short>(std::stoi(match[1]));
            return;
        }
        int status = 0;
        // This also reaps the child; WNOHANG gives 0 while it still runs. The destructor does not
        // run after a throwing constructor, so it could not do so later.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("vessaro-server ended at start: " + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ServerProcess::~ServerProcess()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitFor(m_pid);
    }
}

std::string ServerProcess::log() const
{
    return readFile(m_log);
}

int ServerProcess::stop(int signal)
{
    if (m_pid <= 0)
        return -1;
    kill(m_pid, signal);
    const int code = waitFor(m_pid);
    // Once reaped, the pid may be given to another process, so it is forgotten: the destructor
    // then sends nothing and a second stop returns -1.
    m_pid = -1;
    return code;
}

} // namespace vessaro::test
