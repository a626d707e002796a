/*
 * Starts vessaro-server and nginx as child processes; each constructor returns once its child is
 * up, or throws. ServerProcess learns its ports by polling the log the child writes. Nginx works
 * the other way round: it holds a listening socket first, writes a configuration around that port
 * and hands the socket over. Servers are started before the nginx that proxies to them, since
 * their ports go into its configuration.
 */
#include "service_processes.h"

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vessaro::test {

// The log's size is taken before the process starts, because the file may hold earlier runs whose
// ports must not be matched. It relies on m_log being declared before m_logStart.
ServerProcess::ServerProcess(const std::string &program, const std::vector<std::string> &settings,
    std::filesystem::path logFile, std::chrono::milliseconds timeout)
    : m_log(std::move(logFile))
    , m_logStart(readFile(m_log).size())
{
    std::vector<std::string> arguments { program, "serve", "--listen", "127.0.0.1:0", "--admin-listen",
        "127.0.0.1:0" };
    arguments.insert(arguments.end(), settings.begin(), settings.end());
    Process::Options options;
    options.stdoutPath = "/dev/null";
    options.stderrPath = m_log.string();
    m_process.emplace(arguments, options);
    // The server writes these lines once bound, the admin listener's last.
    const std::regex listening("event=listening address=\\S+ port=([0-9]+)");
    const std::regex adminListening("event=admin_listening address=\\S+ port=([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The log is read anew on each round, and both lines must be in it. A child that has ended
        // is noticed on the same round rather than at the deadline.
        const std::string text = log();
        std::smatch match, adminMatch;
        if (std::regex_search(text, match, listening)
            && std::regex_search(text, adminMatch, adminListening)) {
            m_port = std::stoi(match[1]);
            m_adminPort = std::stoi(adminMatch[1]);
            return;
        }
        if (m_process->waitForExit(std::chrono::milliseconds(0)))
            throw std::runtime_error("vessaro-server ended at start: " + text);
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("vessaro-server did not listen in time: " + text);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ServerProcess::log() const
{
    // A file shorter than at the start was cut or replaced; the old offset would then make substr
    // throw, so the whole text is returned.
    const std::string text = readFile(m_log);
    return text.size() >= m_logStart ? text.substr(m_logStart) : text;
}

bool Nginx::available()
{
    return access("/usr/sbin/nginx", X_OK) == 0;
}

Nginx::Nginx(const std::filesystem::path &folder, const std::vector<int> &upstreams,
    LoopbackListener listener, NginxAccessLog accessLog)
    : m_listener(std::move(listener))
{
    const std::string dir = folder.string();
    const int port = m_listener.port();
    std::filesystem::create_directories(folder / "temp");
    // As the server writes its own: blocks of 32 KiB, at least once a second.
    const std::string bufferedLog
        = accessLog == NginxAccessLog::Buffered ? " combined buffer=32k flush=1s" : "";
    // With the daemon off, nginx stays in the process started here, so pid() and the destructor's
    // signal reach its master. Run as root, nginx would by default give its worker an unprivileged
    // account, which may lack access to this folder; "user root" prevents that.
    std::ofstream conf(folder / "nginx.conf");
    // Its own pid, logs and temporary files, so it runs beside any system nginx.
    conf << "worker_processes 1;\n"
         << "daemon off;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log warn;\n"
         << (geteuid() == 0 ? "user root;\n" : "") << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "    access_log " << dir << "/access.log" << bufferedLog << ";\n"
         << "    client_body_temp_path " << dir << "/temp/body;\n"
         << "    proxy_temp_path " << dir << "/temp/proxy;\n"
         << "    fastcgi_temp_path " << dir << "/temp/fastcgi;\n"
         << "    uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
         << "    scgi_temp_path " << dir << "/temp/scgi;\n";
    if (upstreams.empty()) {
        conf << "    server {\n"
             << "        listen 127.0.0.1:" << port << ";\n"
             << "        location / { return 302 http://127.0.0.1/target; }\n"
             << "    }\n";
    } else {
        conf << "    upstream vessaro {\n";
        for (int upstream : upstreams)
            conf << "        server 127.0.0.1:" << upstream << ";\n";
        // Connections to the upstreams are reused over HTTP/1.1 with the Connection header
        // cleared, so keepalive and those two settings belong together.
        conf << "        keepalive 32;\n"
             << "    }\n"
             << "    server {\n"
             << "        listen 127.0.0.1:" << port << ";\n"
             << "        location / {\n"
             << "            proxy_pass http://vessaro;\n"
             << "            proxy_http_version 1.1;\n"
             << "            proxy_set_header Connection \"\";\n"
             << "            proxy_set_header Host $http_host;\n"
             // A failed request must show, not be retried on the other instance.
             << "            proxy_next_upstream off;\n"
             << "        }\n"
             << "    }\n";
    }
    conf << "}\n";
    // Closed here to flush it, as nginx reads the file when it starts.
    conf.close();
    // nginx takes over the socket already listening (as in its binary upgrade)
    // instead of binding the port itself.
    Process::Options options;
    options.stdoutPath = "/dev/null";
    options.stderrPath = dir + "/stderr.log";
    // nginx takes descriptor numbers from this variable, each ended by a semicolon, as in
    // NGINX=7;. The child must inherit the descriptor under the same number, and the listen
    // address above must match the socket's, or nginx would bind one of its own.
    options.environment = { "NGINX=" + std::to_string(m_listener.fd()) + ";" };
    options.inherited = { m_listener.fd() };
    m_process.emplace(std::vector<std::string> { "/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf",
                          "-e", dir + "/error.log" },
        options);
    // Connections queue on the socket until nginx takes them: up once it answers one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    HttpClient client(static_cast<unsigned short>(port), std::chrono::seconds(5));
    // Status 0 counts as no answer yet; any other status, an upstream's error included, counts as
    // up.
    while (client.tryGet("/").status == 0) {
        if (std::chrono::steady_clock::now() > deadline
            || m_process->waitForExit(std::chrono::milliseconds(0)))
            throw std::runtime_error("nginx did not start; see " + dir + "/error.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Nginx::~Nginx()
{
    if (m_process)
        m_process->stop(SIGTERM);
}

std::string addKey(const std::string &program, const std::string &database)
{
    const ProcessResult result
        = runProcess({ program, "keys", "add", "--label", "test", "--database", database });
    std::smatch match;
    // The word boundaries ask for exactly ten digits: twelve in a row do not match. The exit code
    // is tested first, so the output of a failed run is not searched.
    static const std::regex tenDigits("\\b[0-9]{10}\\b");
    if (result.exit_code != 0 || !std::regex_search(result.out, match, tenDigits))
        throw std::runtime_error("vessaro-server keys add failed: " + result.err);
    return match.str();
}

} // namespace vessaro::test
