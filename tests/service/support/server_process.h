#pragma once

// Programs run as their own processes for the service's tests: vessaro-server
// in the background, and one-shot commands (keys add, vessaro-cli).

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vessaro::test {

struct ProcessResult
{
    int exit_code = -1; // -1: ended by a signal
    std::string out;
    std::string err;
};

// Runs argv to its end with input on standard input.
ProcessResult runProcess(const std::vector<std::string> &argv, const std::string &input = {},
    const std::vector<std::string> &extra_env = {});

// A temporary folder, removed with everything in it at destruction.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path &path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

class ServerProcess
{
public:
    // Starts `vessaro-server serve --listen 127.0.0.1:0 <args>` with its
    // standard error in log_file, and waits until it listens.
    ServerProcess(
        const std::string &server, const std::vector<std::string> &args, std::filesystem::path log_file);
    ~ServerProcess();

    unsigned short port() const { return m_port; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    pid_t pid() const { return m_pid; }
    std::string log() const;
    // Sends the signal and waits for the end; returns the exit code as
    // runProcess does.
    int stop(int signal);

private:
    pid_t m_pid = -1;
    unsigned short m_port = 0;
    std::filesystem::path m_log;
};

} // namespace vessaro::test
