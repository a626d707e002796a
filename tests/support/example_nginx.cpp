/*
 * Runs the service's example nginx configuration on loopback, in front of an upstream that the
 * test supplies. The constructor makes a certificate, fits the configuration's ports, paths and
 * upstream to the test, starts nginx and waits until it answers. A step that fails leaves its
 * reason in m_problem and ends the constructor there. Certificate, configuration and logs all lie
 * in the one folder given, which has to stay while the object is used, as the request list is read
 * from the log there.
 */
#include "example_nginx.h"

#include "test_helpers.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::test {

namespace {

// Used both by installed() and for the start, so the program looked for is the one that is run.
const auto nginxProgram = u"/usr/sbin/nginx"_s;

// True only for a program that started, ended by itself within a minute and returned 0; a crash or
// a missing program gives false.
bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

// A self-signed certificate for 127.0.0.1, made with the openssl program.
bool makeCertificate(const QString &certificate, const QString &key)
{
    // The key is left without a passphrase, so nginx can load it unattended. Clients check an IP
    // address against the subjectAltName, so the common name alone would not do.
    return run(u"openssl"_s,
        { u"req"_s, u"-x509"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:prime256v1"_s,
            u"-nodes"_s, u"-keyout"_s, key, u"-out"_s, certificate, u"-days"_s, u"2"_s, u"-subj"_s,
            u"/CN=127.0.0.1"_s, u"-addext"_s, u"subjectAltName=IP:127.0.0.1"_s });
}

// True when a plain HTTP request to 127.0.0.1:port gets the start of a reply
// within the time given.
bool answers(int port, std::chrono::milliseconds within)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    const char request[] = "GET /short_url/ HTTP/1.0\r\n\r\n";
    // The size less one leaves out the string's closing zero. MSG_NOSIGNAL makes a connection
    // closed by the other side an error here, not a SIGPIPE that ends the test program.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1)) {
        pollfd polled { fd, POLLIN, 0 };
        char start[5] = {};
        // Any status will do, since even an error page shows that nginx is serving. The time given
        // bounds the wait for the first byte only.
        answered = ::poll(&polled, 1, int(within.count())) == 1 && ::recv(fd, start, 5, MSG_WAITALL) == 5
            && QByteArray(start, 5) == "HTTP/";
    }
    ::close(fd);
    return answered;
}

} // namespace

bool ExampleNginx::installed()
{
    return ::access(nginxProgram.toLocal8Bit().constData(), X_OK) == 0;
}

ExampleNginx::ExampleNginx(const QString &folder, int upstreamPort)
    : m_folder(folder)
{
    m_certificate = folder + u"/cert.pem"_s;
    if (!makeCertificate(m_certificate, folder + u"/key.pem"_s)) {
        m_problem = "openssl could not make a certificate";
        return;
    }
    QString site = QString::fromUtf8(
        readResource(QStringLiteral(VESSARO_TEST_SOURCE_DIR "/service/dist/nginx-vessaro.conf")));
    if (site.isEmpty()) {
        m_problem = "the example configuration cannot be read";
        return;
    }
    const auto local = [](int port) { return u"listen 127.0.0.1:%1"_s.arg(port); };
    site.replace(
        QRegularExpression(u"^\\s*listen \\[::\\]:\\d+[^;]*;\\n"_s, QRegularExpression::MultilineOption),
        QString());
    // A replace that finds nothing changes nothing and reports nothing, so the strings here and
    // below have to follow the example file to the letter.
    site.replace(u"listen 80"_s, local(m_http.port()));
    site.replace(u"listen 443"_s, local(m_https.port()));
    site.replace(u"/etc/letsencrypt/live/s.example.com/fullchain.pem"_s, m_certificate);
    site.replace(u"/etc/letsencrypt/live/s.example.com/privkey.pem"_s, folder + u"/key.pem"_s);
    site.replace(u"server 127.0.0.1:8080;"_s, u"server 127.0.0.1:%1;"_s.arg(upstreamPort));
    site.replace(u"/var/log/nginx/vessaro.log"_s, folder + u"/vessaro.log"_s);
    // The upstream's ResetStatus ends the stream unanswered (nginx's 444).
    site.replace(u"    http2_max_concurrent_streams 256;\n"_s,
        u"    http2_max_concurrent_streams 256;\n    proxy_intercept_errors on;\n"
        u"    error_page %1 = @reset;\n    location @reset { return 444; }\n"_s.arg(ResetStatus));
    // Which connection carried a request, and over which protocol.
    site.replace(u"$body_bytes_sent';"_s, u"$body_bytes_sent $connection $server_protocol';"_s);
    QFile siteFile(folder + u"/site.conf"_s);
    QFile main(folder + u"/nginx.conf"_s);
    if (!siteFile.open(QIODevice::WriteOnly) || !main.open(QIODevice::WriteOnly)) {
        m_problem = "cannot write the configuration";
        return;
    }
    siteFile.write(site.toUtf8());
    // Its own pid, logs and temporary files, so it runs beside any system
    // nginx. Each request under way holds a connection to the upstream too.
    QString conf = u"worker_processes 1;\ndaemon off;\npid %1/nginx.pid;\nerror_log %1/error.log warn;\n"_s;
    // Started as root, nginx would give its workers to an unprivileged user, who may have no
    // access to the test's folder.
    if (::geteuid() == 0)
        conf += u"user root;\n"_s;
    conf += u"events { worker_connections 2048; }\nhttp {\n    access_log off;\n"
            u"    client_body_temp_path %1/body;\n    proxy_temp_path %1/proxy;\n"
            u"    fastcgi_temp_path %1/fastcgi;\n    uwsgi_temp_path %1/uwsgi;\n    scgi_temp_path "
            u"%1/scgi;\n"
            u"    include %1/site.conf;\n}\n"_s;
    main.write(conf.arg(folder).toUtf8());
    // Closing writes out what is still buffered; nginx, started below, would otherwise read files
    // cut short.
    main.close();
    siteFile.close();

    Process::Options options;
    options.stdoutPath = "/dev/null";
    options.stderrPath = QString(folder + u"/stderr.log"_s).toStdString();
    // nginx takes over listening sockets named in this variable, each number followed by a
    // semicolon: descriptors 5 and 6 give "NGINX=5;6;". The ports stay held throughout, so no
    // other program can take them before nginx is up.
    options.environment
        = { "NGINX=" + std::to_string(m_http.fd()) + ";" + std::to_string(m_https.fd()) + ";" };
    // The child must have the descriptors open under these same numbers, or the list above would
    // name nothing.
    options.inherited = { m_http.fd(), m_https.fd() };
    m_process.emplace(std::vector<std::string> { nginxProgram.toStdString(), "-p", folder.toStdString(), "-c",
                          QString(folder + u"/nginx.conf"_s).toStdString(), "-e",
                          QString(folder + u"/error.log"_s).toStdString() },
        options);
    // Up once its plain port answers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        if (answers(m_http.port(), std::chrono::seconds(1)))
            return;
        // The wait of zero only asks whether nginx has ended, so a refused configuration is
        // reported at once and not after twenty seconds.
        if (std::chrono::steady_clock::now() > deadline
            || m_process->waitForExit(std::chrono::milliseconds(0))) {
            m_problem = "nginx did not answer: " + readResource(folder + u"/stderr.log"_s).toStdString()
                + readResource(folder + u"/error.log"_s).toStdString();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ExampleNginx::~ExampleNginx()
{
    // Empty when the constructor gave up before the start.
    if (m_process)
        m_process->stop(SIGTERM, std::chrono::seconds(10));
}

QString ExampleNginx::httpsHost() const
{
    return u"https://127.0.0.1:%1"_s.arg(m_https.port());
}

QString ExampleNginx::httpHost() const
{
    return u"127.0.0.1:%1"_s.arg(m_http.port());
}

QString ExampleNginx::httpUrl() const
{
    return u"http://"_s + httpHost();
}

QStringList ExampleNginx::shortenRequestsInLog() const
{
    QStringList lines = QString::fromUtf8(readResource(m_folder + u"/vessaro.log"_s)).split(u'\n');
    // The quote right after the path keeps requests for exactly this address, without a query. The
    // empty piece after the log's last line break falls out as well.
    lines.removeIf([](const QString &line) { return !line.contains(u" /short_url/shorten.json\" "_s); });
    return lines;
}

} // namespace vessaro::test
