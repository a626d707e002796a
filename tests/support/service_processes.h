#pragma once

// The service's programs as real processes for the tests and the benchmarks:
// vessaro-server instances and nginx in front of them, each bound to a port of
// 127.0.0.1 that the system chose (never one picked and released before).
// Every wait is bounded; a process still running when its object goes is
// killed.

#include "http_client.h"
#include "loopback_sockets.h"
#include "process.h"

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vessaro::test {

// `vessaro-server serve --listen 127.0.0.1:0 <settings>` with its standard
// error appended to logFile; the port is read from the line it logs once bound.
class ServerProcess
{
public:
    ServerProcess(const std::string &program, const std::vector<std::string> &settings,
        std::filesystem::path logFile, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    int port() const { return m_port; }
    // The admin listener's port (/metrics is served there).
    int adminPort() const { return m_adminPort; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    pid_t pid() const { return m_process->pid(); }
    // Its standard error from this start on.
    std::string log() const;
    // Sends the signal and waits for the end (SIGKILL after 30 s); the exit
    // code, 128 + signal when ended by one.
    int stop(int signal = SIGTERM) { return m_process->stop(signal); }

private:
    std::filesystem::path m_log;
    std::size_t m_logStart = 0;
    std::optional<Process> m_process;
    int m_port = 0;
    int m_adminPort = 0;
};

// How nginx writes its access log: a write per request (nginx's default), or
// in blocks, at most a second late, as vessaro-server writes its own (a
// benchmark beside the server).
enum class NginxAccessLog { PerRequest, Buffered };

// nginx with one worker, in its own folder, on the listener given: either a
// round-robin proxy to upstream ports, or (no upstreams) `return 302` on
// every path.
class Nginx
{
public:
    Nginx(const std::filesystem::path &folder, const std::vector<int> &upstreams,
        LoopbackListener listener = LoopbackListener(),
        NginxAccessLog accessLog = NginxAccessLog::PerRequest);
    // Stops nginx as its operator would: on SIGTERM the master stops its worker
    // and waits for it. A master killed outright leaves the worker running,
    // still holding the listening socket.
    ~Nginx();
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;
    int port() const { return m_listener.port(); }
    pid_t pid() const { return m_process->pid(); }
    static bool available();

private:
    LoopbackListener m_listener;
    std::optional<Process> m_process;
};

// A new key from `vessaro-server keys add`.
std::string addKey(const std::string &program, const std::string &database);

} // namespace vessaro::test
