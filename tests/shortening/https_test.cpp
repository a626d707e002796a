// The service over https, as a public site runs it: the example nginx
// configuration (service/dist/nginx-vessaro.conf) on 127.0.0.1 with a
// certificate this test makes, in front of the loopback service.
#include "conversion.h"
#include "line_server.h"
#include "loopback_sockets.h"
#include "process.h"
#include "test_helpers.h"
#include "test_http_server.h"
#include "web_fetch.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <curl/curl.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using vessaro::test::LineServer;
using vessaro::test::shortUrlReply;

namespace {

const auto nginxProgram = u"/usr/sbin/nginx"_s;
const auto appKey = u"0123456789"_s;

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
    return run(u"openssl"_s,
        { u"req"_s, u"-x509"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:prime256v1"_s,
            u"-nodes"_s, u"-keyout"_s, key, u"-out"_s, certificate, u"-days"_s, u"2"_s, u"-subj"_s,
            u"/CN=127.0.0.1"_s, u"-addext"_s, u"subjectAltName=IP:127.0.0.1"_s });
}

// nginx with the example site, its certificate, upstream and log moved into
// a folder of its own on 127.0.0.1. Its two ports are sockets this test
// listens on first and hands over (nginx takes inherited sockets, as in its
// binary upgrade), so no port is picked and released before nginx binds it.
class ExampleNginx
{
public:
    ExampleNginx(const QString &folder, quint16 upstream)
        : m_folder(folder)
    {
        m_certificate = folder + u"/cert.pem"_s;
        if (!makeCertificate(m_certificate, folder + u"/key.pem"_s)) {
            m_problem = "openssl could not make a certificate";
            return;
        }
        QString site = QString::fromUtf8(vessaro::test::readResource(
            QStringLiteral(VESSARO_SOURCE_DIR "/service/dist/nginx-vessaro.conf")));
        if (site.isEmpty()) {
            m_problem = "the example configuration cannot be read";
            return;
        }
        const auto local = [](quint16 port) { return u"listen 127.0.0.1:%1"_s.arg(port); };
        site.replace(
            QRegularExpression(u"^\\s*listen \\[::\\]:\\d+[^;]*;\\n"_s, QRegularExpression::MultilineOption),
            QString());
        site.replace(u"listen 80"_s, local(quint16(m_http.port())));
        site.replace(u"listen 443"_s, local(quint16(m_https.port())));
        site.replace(u"/etc/letsencrypt/live/s.example.com/fullchain.pem"_s, m_certificate);
        site.replace(u"/etc/letsencrypt/live/s.example.com/privkey.pem"_s, folder + u"/key.pem"_s);
        site.replace(u"server 127.0.0.1:8080;"_s, u"server 127.0.0.1:%1;"_s.arg(upstream));
        site.replace(u"/var/log/nginx/vessaro.log"_s, folder + u"/vessaro.log"_s);
        QFile siteFile(folder + u"/site.conf"_s);
        QFile main(folder + u"/nginx.conf"_s);
        if (!siteFile.open(QIODevice::WriteOnly) || !main.open(QIODevice::WriteOnly)) {
            m_problem = "cannot write the configuration";
            return;
        }
        siteFile.write(site.toUtf8());
        // Its own pid, logs and temporary files, so it runs beside any system nginx.
        QString conf
            = u"worker_processes 1;\ndaemon off;\npid %1/nginx.pid;\nerror_log %1/error.log warn;\n"_s;
        if (::geteuid() == 0)
            conf += u"user root;\n"_s;
        conf += u"events { worker_connections 64; }\nhttp {\n    access_log off;\n"
                u"    client_body_temp_path %1/body;\n    proxy_temp_path %1/proxy;\n"
                u"    fastcgi_temp_path %1/fastcgi;\n    uwsgi_temp_path %1/uwsgi;\n    scgi_temp_path "
                u"%1/scgi;\n"
                u"    include %1/site.conf;\n}\n"_s;
        main.write(conf.arg(folder).toUtf8());
        main.close();
        siteFile.close();

        vessaro::test::Process::Options options;
        options.stdoutPath = "/dev/null";
        options.stderrPath = QString(folder + u"/stderr.log"_s).toStdString();
        options.environment
            = { "NGINX=" + std::to_string(m_http.fd()) + ";" + std::to_string(m_https.fd()) + ";" };
        options.inherited = { m_http.fd(), m_https.fd() };
        m_process.emplace(std::vector<std::string> { nginxProgram.toStdString(), "-p", folder.toStdString(),
                              "-c", QString(folder + u"/nginx.conf"_s).toStdString(), "-e",
                              QString(folder + u"/error.log"_s).toStdString() },
            options);
        // Up once its plain port answers (on the API path: elsewhere it
        // redirects to https on port 443).
        wm::FetchOptions quick;
        quick.connectTimeout = std::chrono::seconds(1);
        quick.totalTimeout = std::chrono::seconds(2);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            try {
                wm::fetchReply(httpUrl() + u"/short_url/"_s, quick);
                return;
            } catch (const vessaro::Error &) {
            }
            if (std::chrono::steady_clock::now() > deadline
                || m_process->waitForExit(std::chrono::milliseconds(0))) {
                m_problem = "nginx did not answer: "
                    + vessaro::test::readResource(folder + u"/stderr.log"_s).toStdString()
                    + vessaro::test::readResource(folder + u"/error.log"_s).toStdString();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~ExampleNginx()
    {
        // SIGTERM: the master stops its worker and waits for it.
        if (m_process)
            m_process->stop(SIGTERM, std::chrono::seconds(10));
    }

    const std::string &problem() const { return m_problem; }
    QString certificate() const { return m_certificate; }
    QString httpsHost() const { return u"https://127.0.0.1:%1"_s.arg(m_https.port()); }
    QString httpHost() const { return u"127.0.0.1:%1"_s.arg(m_http.port()); }
    QString httpUrl() const { return u"http://"_s + httpHost(); }

private:
    QString m_folder;
    vessaro::test::LoopbackListener m_http;
    vessaro::test::LoopbackListener m_https;
    QString m_certificate;
    std::optional<vessaro::test::Process> m_process;
    std::string m_problem;
};

struct CliRun
{
    int exitCode = -1;
    QByteArray out, err;
};

// The CLI with SSL_CERT_FILE set to caFile, or unset when it is empty.
CliRun runCli(const QString &apiHost, const QByteArray &input, const QString &caFile)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(u"SSL_CERT_FILE"_s);
    if (!caFile.isEmpty())
        environment.insert(u"SSL_CERT_FILE"_s, caFile);
    process.setProcessEnvironment(environment);
    process.start(
        QStringLiteral(VESSARO_CLI_PATH), { u"--api-host"_s, apiHost, u"--app-key"_s, appKey, u"--tsv"_s });
    EXPECT_TRUE(process.waitForStarted());
    process.write(input);
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(60000));
    return { process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError() };
}

class HttpsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::access(nginxProgram.toLocal8Bit().constData(), X_OK) != 0)
            GTEST_SKIP() << "nginx is not installed (scripts/test installs nginx-light)";
        ASSERT_TRUE(m_folder.isValid());
        m_nginx = std::make_unique<ExampleNginx>(m_folder.path(), m_server.server().port());
        ASSERT_EQ(m_nginx->problem(), "");
    }

    LineServer m_server { [](int line, int) { return shortUrlReply(line); } };
    QTemporaryDir m_folder;
    std::unique_ptr<ExampleNginx> m_nginx;
};

} // namespace

TEST_F(HttpsTest, ConvertsOverHttpsWithTheCertificateTrusted)
{
    const CliRun run
        = runCli(m_nginx->httpsHost(), "http://l.test/1\nhttp://l.test/2\n", m_nginx->certificate());
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, "1\thttp://l.test/1\thttp://s/S1\t\n2\thttp://l.test/2\thttp://s/S2\t\n");
    ASSERT_EQ(m_server.server().targets().size(), 2u);
    EXPECT_EQ(vessaro::test::queryValue(m_server.server().targets()[0], u"source"_s), appKey);
}

// A certificate the system does not trust is libcurl's error 60, said with
// its number, and the conversion ends before any line reaches the service.
TEST_F(HttpsTest, AnUntrustedCertificateEndsTheConversionWithItsNumber)
{
    const CliRun run = runCli(m_nginx->httpsHost(), "http://l.test/1\nhttp://l.test/2\n", {});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_TRUE(run.err.startsWith("error 60: ")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("certificate")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("stopped at line 1; 0 results were written to standard output before it"))
        << run.err.toStdString();

    // The engine alike, trusting what it is told to through CURLOPT_CAINFO.
    vessaro::ConversionOptions options;
    options.fetch.caFile.clear();
    const vessaro::ShortUrlService service { m_nginx->httpsHost(), appKey };
    const vessaro::ConversionResult untrusted = vessaro::convertText(u"http://l.test/3"_s, service, options);
    ASSERT_TRUE(untrusted.error);
    EXPECT_EQ(untrusted.error->number(), int(CURLE_PEER_FAILED_VERIFICATION));
    EXPECT_TRUE(m_server.server().targets().empty()) << "nothing reached the service";

    options.fetch.caFile = QFile::encodeName(m_nginx->certificate());
    const vessaro::ConversionResult trusted = vessaro::convertText(u"http://l.test/3"_s, service, options);
    EXPECT_FALSE(trusted.error);
    EXPECT_EQ(trusted.shortUrls(), u"http://s/S3"_s);
}

// Plain HTTP to the public site's port 80: the API path says to use https
// with a JSON error that repeats nothing of the request, the key least of all,
// and the client stops at the first line.
TEST_F(HttpsTest, PlainHttpToTheApiSaysUseHttpsWithoutEchoingTheKey)
{
    for (const QString &path : { u"/short_url/shorten.json?source=%1&url_long=http%3A%2F%2Fl.test%2F1"_s,
             u"/api/links/abc?source=%1"_s }) {
        SCOPED_TRACE(path.toStdString());
        const wm::Reply reply = wm::fetchReply(m_nginx->httpUrl() + path.arg(appKey));
        EXPECT_EQ(reply.status, 403);
        EXPECT_FALSE(reply.body.contains(appKey)) << reply.body.toStdString();
        const QJsonObject error
            = QJsonDocument::fromJson(reply.body.toUtf8()).object().value(u"error"_s).toObject();
        EXPECT_EQ(error.value(u"code"_s).toInt(), 23) << reply.body.toStdString();
        EXPECT_EQ(error.value(u"message"_s).toString(), u"use https"_s);
    }
    const CliRun run = runCli(m_nginx->httpHost(), "http://l.test/1\nhttp://l.test/2\n", {});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.startsWith("error 1101: ")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("HTTP 403: use https")) << run.err.toStdString();
    EXPECT_TRUE(m_server.server().targets().empty()) << "nothing reached the service";
}
