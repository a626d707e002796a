// The service over https, as a public site runs it: the example nginx
// configuration (service/dist/nginx-vessaro.conf) on 127.0.0.1 with a
// certificate made for the test, in front of the loopback service.
#include "cli_run.h"
#include "conversion.h"
#include "example_nginx.h"
#include "line_server.h"
#include "test_helpers.h"
#include "test_http_server.h"
#include "web_fetch.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <curl/curl.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;
using vessaro::test::CliOptions;
using vessaro::test::CliRun;
using vessaro::test::LineServer;
using vessaro::test::runCli;
using vessaro::test::shortUrlReply;

namespace {

const auto appKey = u"0123456789"_s;

// The CLI with SSL_CERT_FILE set to caFile, or unset when it is empty.
CliRun runTsv(const QString &apiHost, const QByteArray &input, const QString &caFile)
{
    CliOptions options;
    if (!caFile.isEmpty())
        options.environment << u"SSL_CERT_FILE="_s + caFile;
    return runCli({ u"--api-host"_s, apiHost, u"--app-key"_s, appKey, u"--tsv"_s }, input, options);
}

class HttpsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!vessaro::test::ExampleNginx::installed())
            GTEST_SKIP() << "nginx is not installed (scripts/test installs nginx-light)";
        ASSERT_TRUE(m_folder.isValid());
        m_nginx = std::make_unique<vessaro::test::ExampleNginx>(m_folder.path(), m_server.server().port());
        ASSERT_EQ(m_nginx->problem(), "");
    }

    LineServer m_server { [](int line, int) { return shortUrlReply(line); } };
    QTemporaryDir m_folder;
    std::unique_ptr<vessaro::test::ExampleNginx> m_nginx;
};

} // namespace

TEST_F(HttpsTest, ConvertsOverHttpsWithTheCertificateTrusted)
{
    const CliRun run
        = runTsv(m_nginx->httpsHost(), "http://l.test/1\nhttp://l.test/2\n", m_nginx->certificate());
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, "1\thttp://l.test/1\thttp://s/S1\t\n2\thttp://l.test/2\thttp://s/S2\t\n");
    ASSERT_EQ(m_server.server().targets().size(), 2u);
    EXPECT_EQ(vessaro::test::queryValue(m_server.server().targets()[0], u"source"_s), appKey);
}

// A certificate the system does not trust is libcurl's error 60, said with
// its number, and the conversion ends before any line reaches the service.
TEST_F(HttpsTest, AnUntrustedCertificateEndsTheConversionWithItsNumber)
{
    const CliRun run = runTsv(m_nginx->httpsHost(), "http://l.test/1\nhttp://l.test/2\n", {});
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
    const CliRun run = runTsv(m_nginx->httpHost(), "http://l.test/1\nhttp://l.test/2\n", {});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.startsWith("error 1101: ")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("HTTP 403: use https")) << run.err.toStdString();
    EXPECT_TRUE(m_server.server().targets().empty()) << "nothing reached the service";
}
