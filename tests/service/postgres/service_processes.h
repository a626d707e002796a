#pragma once

// Real processes for the end-to-end tests and the service benchmarks:
// vessaro-server instances, nginx in front of them, each on a free port of
// 127.0.0.1 with its files in a temporary folder. Every wait is bounded; a
// process still running when its object goes is stopped.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vessaro::testing {

// A port of 127.0.0.1 that was free a moment ago.
int freePort();

// A fresh temporary folder, removed with the object.
class TempFolder
{
public:
    explicit TempFolder(const std::string &prefix);
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    const std::filesystem::path &path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

class Process
{
public:
    // Standard output and error go to the files given ("/dev/null" by default).
    Process(const std::vector<std::string> &arguments, const std::string &stdoutPath = "/dev/null",
        const std::string &stderrPath = "/dev/null", const std::string &stdinPath = "/dev/null");
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return m_pid; }
    // The exit status (128 + signal when killed), or nothing while still running after the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL when it has not ended within the timeout.
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// Runs a program to its end (at most timeout) and returns its exit status and standard output.
struct RunResult
{
    int status = -1;
    std::string output;
};
RunResult run(const std::vector<std::string> &arguments, std::chrono::milliseconds timeout,
    const std::string &stdinPath = "/dev/null");

// A blocking HTTP GET on 127.0.0.1 (libcurl, redirects not followed).
struct HttpReply
{
    long status = 0; // 0: no reply
    std::string body;
    std::string location;
    std::string error;
};
class HttpClient
{
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;
    HttpReply get(const std::string &url);

private:
    void *m_curl;
};

// Percent-encodes every byte outside the unreserved set.
std::string percentEncoded(const std::string &text);

// Waits until GET http://127.0.0.1:port/healthz answers 200.
bool waitHealthy(int port, std::chrono::milliseconds timeout);

// vessaro-server serve on 127.0.0.1:port; its access log goes to logPath.
class ServerInstance
{
public:
    ServerInstance(const std::string &program, const std::string &database, const std::string &publicUrl,
        const std::vector<std::string> &extraSettings, const std::string &logPath);
    int port() const { return m_port; }
    pid_t pid() const { return m_process.pid(); }
    int stop() { return m_process.stop(); }

private:
    int m_port;
    Process m_process;
};

// nginx with one worker, in its own folder: either a round-robin proxy to
// upstream ports, or (no upstreams) `return 302` on every path. Port 0: a free one.
class Nginx
{
public:
    Nginx(const std::filesystem::path &folder, const std::vector<int> &upstreams, int port = 0);
    int port() const { return m_port; }
    pid_t pid() const { return m_process->pid(); }
    static bool available();

private:
    int m_port;
    std::optional<Process> m_process;
};

// "KEY" printed by `vessaro-server keys add`: its first run of ten digits.
std::string addKey(const std::string &program, const std::string &database);

} // namespace vessaro::testing
