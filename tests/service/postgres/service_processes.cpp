/*
 * Starts programs as child processes, waits until they answer on loopback, and stops them again.
 * Servers and nginx both run through Process, which owns the child's pid and remembers its exit
 * status once collected. Their constructors choose a port, launch the program and poll it over
 * HTTP, so an object that was built is ready for requests, and a failed start throws. Short-lived
 * commands go through run, which collects their output from a temporary folder.
 */
#include "service_processes.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace vessaro::testing {

// Binding with port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning so that the child can bind the number itself.
int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket() failed");
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    close(fd);
    return ntohs(address.sin_port);
}

TempFolder::TempFolder(const std::string &prefix)
{
    // mkdtemp replaces the six X characters in place, so the string must be writable and
    // afterwards holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder");
    m_path = pattern;
}

TempFolder::~TempFolder()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

// The first argument is the program's path, used without a PATH search, so the list must not be
// empty. Stdout is truncated at the start, whereas stderr is appended to, which keeps earlier log
// text when a path is reused.
Process::Process(const std::vector<std::string> &arguments, const std::string &stdoutPath,
    const std::string &stderrPath, const std::string &stdinPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The pointers borrow from the arguments, which outlive the spawn call. The list has to end
    // with a null pointer.
    std::vector<char *> argv;
    for (const auto &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself rather than setting errno.
    const int error = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + arguments[0]);
}

Process::~Process()
{
    if (!m_status)
        stop();
}

// Polls every 5 ms without blocking and returns nullopt on timeout, leaving the child running. A
// child can be reaped once, so the result is stored and later calls return it. Death by signal
// maps to 128 plus the signal number: SIGKILL, 9, gives 137. A zero timeout still makes one check.
std::optional<int> Process::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_status) {
        int status = 0;
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (done < 0) {
            m_status = -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_status;
}

// Asks with SIGTERM first and uses SIGKILL if the timeout passes. A child already reaped gets no
// signal, because its pid may by then belong to another process.
int Process::stop(std::chrono::milliseconds timeout)
{
    if (m_status)
        return *m_status;
    kill(m_pid, SIGTERM);
    if (auto status = wait(timeout))
        return *status;
    kill(m_pid, SIGKILL);
    return wait(std::chrono::seconds(10)).value_or(-1);
}

RunResult run(const std::vector<std::string> &arguments, std::chrono::milliseconds timeout,
    const std::string &stdinPath)
{
    TempFolder folder("vessaro-run");
    const std::string out = (folder.path() / "out").string();
    // Output goes to a file rather than a pipe, so a child that prints a lot cannot block on a
    // full pipe while nobody reads. The process is declared after the folder and so is destroyed
    // before it.
    Process process(arguments, out, "/dev/null", stdinPath);
    RunResult result;
    result.status = process.wait(timeout).value_or(-1);
    // On a timeout the child is stopped, and the status becomes whatever that stop yields, such as
    // 143 when SIGTERM ends it.
    if (result.status == -1)
        result.status = process.stop();
    std::ifstream file(out, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    result.output = text.str();
    return result;
}

namespace {

// libcurl may deliver a body in several pieces, hence the append. Returning fewer bytes than were
// offered would make it abort the transfer.
std::size_t collect(char *data, std::size_t size, std::size_t count, void *target)
{
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
}

} // namespace

HttpClient::HttpClient()
    : m_curl(curl_easy_init())
{
}

HttpClient::~HttpClient()
{
    curl_easy_cleanup(static_cast<CURL *>(m_curl));
}

// A transport failure fills in error and returns early, whereas an HTTP status such as 404 counts
// as a normal reply. The handle is reused between calls, so the body pointer must be set anew each
// time.
HttpReply HttpClient::get(const std::string &url)
{
    CURL *curl = static_cast<CURL *>(m_curl);
    HttpReply reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    // Redirects are not followed, so the caller sees the 302 itself and its target.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // The asterisk turns proxies off for all hosts, so a proxy set in the environment cannot catch
    // loopback requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        reply.error = curl_easy_strerror(code);
        return reply;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The string belongs to the curl handle, so it is copied into the reply. It stays null when
    // the response is no redirect.
    char *location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location)
        reply.location = location;
    return reply;
}

std::string percentEncoded(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would be invalid for isalnum and would give a
    // negative index after the shift. '?' is 0x3F, so its halves 3 and 15 give "%3F".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The deadline is checked between requests, so a slow last request can overrun it. With a zero
// timeout no request is made.
bool waitHealthy(int port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    HttpClient client;
    while (std::chrono::steady_clock::now() < deadline) {
        if (client.get("http://127.0.0.1:" + std::to_string(port) + "/healthz").status == 200)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

namespace {

std::vector<std::string> serveArguments(const std::string &program, int port, const std::string &database,
    const std::string &publicUrl, const std::vector<std::string> &extra)
{
    std::vector<std::string> arguments { program, "serve", "--listen", "127.0.0.1:" + std::to_string(port),
        "--admin-listen", "127.0.0.1:0", "--database", database, "--public-url", publicUrl };
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

} // namespace

// Members are initialised in the order the class declares them, so m_port has to be declared
// before m_process, whose arguments use it. If the health check fails, the throw destroys
// m_process, which stops the child.
ServerInstance::ServerInstance(const std::string &program, const std::string &database,
    const std::string &publicUrl, const std::vector<std::string> &extraSettings, const std::string &logPath)
    : m_port(freePort())
    , m_process(serveArguments(program, m_port, database, publicUrl, extraSettings), "/dev/null", logPath)
{
    if (!waitHealthy(m_port, std::chrono::seconds(30)))
        throw std::runtime_error("vessaro-server did not become healthy; see " + logPath);
}

bool Nginx::available()
{
    return access("/usr/sbin/nginx", X_OK) == 0;
}

// With no upstreams nginx answers everything with a fixed redirect; otherwise it spreads requests
// over them in turn. Port 0 means that a free one is picked.
Nginx::Nginx(const std::filesystem::path &folder, const std::vector<int> &upstreams, int port)
    : m_port(port ? port : freePort())
{
    const std::string dir = folder.string();
    // This also creates the folder itself, which the stream below would not do.
    std::filesystem::create_directories(folder / "temp");
    // "daemon off" keeps nginx as the direct child, so waiting and stopping act on the right pid.
    // As root, "user root" stops the workers from switching to an account that might lack access
    // to the folder.
    std::ofstream conf(folder / "nginx.conf");
    // Its own pid, logs and temporary files, so it runs beside any system nginx.
    conf << "worker_processes 1;\n"
         << "daemon off;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log warn;\n"
         << (geteuid() == 0 ? "user root;\n" : "") << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "    access_log " << dir << "/access.log;\n"
         << "    client_body_temp_path " << dir << "/temp/body;\n"
         << "    proxy_temp_path " << dir << "/temp/proxy;\n"
         << "    fastcgi_temp_path " << dir << "/temp/fastcgi;\n"
         << "    uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
         << "    scgi_temp_path " << dir << "/temp/scgi;\n";
    if (upstreams.empty()) {
        conf << "    server {\n"
             << "        listen 127.0.0.1:" << m_port << ";\n"
             << "        location / { return 302 http://127.0.0.1/target; }\n"
             << "    }\n";
    } else {
        conf << "    upstream vessaro {\n";
        for (int upstream : upstreams)
            conf << "        server 127.0.0.1:" << upstream << ";\n";
        // Idle upstream connections are kept only with HTTP/1.1 and an emptied Connection header,
        // so these settings belong together.
        conf << "        keepalive 32;\n"
             << "    }\n"
             << "    server {\n"
             << "        listen 127.0.0.1:" << m_port << ";\n"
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
    // Closing flushes the text to disk, which must happen before nginx reads it.
    conf.close();
    m_process.emplace(std::vector<std::string> { "/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf",
                          "-e", dir + "/error.log" },
        "/dev/null", dir + "/stderr.log");
    // Up once the port accepts a connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    HttpClient client;
    // Status 0 means that no response came. Any HTTP status ends the loop, even an error passed on
    // from an upstream.
    while (client.get("http://127.0.0.1:" + std::to_string(m_port) + "/").status == 0) {
        // The zero-timeout wait notices an nginx that has already exited, for example over a bad
        // configuration, without using up the 20 seconds.
        if (std::chrono::steady_clock::now() > deadline || m_process->wait(std::chrono::milliseconds(0)))
            throw std::runtime_error("nginx did not start; see " + dir + "/error.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Takes the first standalone run of ten digits from the command's output as the key. The word
// boundaries reject longer runs, so eleven digits in a row do not match.
std::string addKey(const std::string &program, const std::string &database)
{
    RunResult result = run(
        { program, "keys", "add", "--label", "test", "--database", database }, std::chrono::seconds(60));
    std::smatch match;
    static const std::regex tenDigits("\\b[0-9]{10}\\b");
    if (result.status != 0 || !std::regex_search(result.output, match, tenDigits))
        throw std::runtime_error("vessaro-server keys add failed");
    // The match refers into result.output, so the text is copied out while result is still alive.
    return match.str();
}

} // namespace vessaro::testing
