#pragma once

#include "loopback_sockets.h"
#include "process.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <string>

namespace vessaro::test {

// The service over https, as a public site runs it: the example nginx
// configuration (service/dist/nginx-vessaro.conf, TLS and HTTP/2 on its
// https port) on 127.0.0.1 with a certificate made for it, in front of a
// loopback service. Its certificate, upstream and log are moved into the
// folder given, and its access log also says which connection carried each
// request and over which protocol. Its two ports are sockets listened on
// first and handed over (nginx takes inherited sockets, as in its binary
// upgrade), so no port is picked and released before nginx binds it.
class ExampleNginx
{
public:
    // A reply of this status from the upstream is not passed on: nginx ends
    // the request's HTTP/2 stream (RST_STREAM) without a byte of reply, as a
    // server that refuses a stream does.
    static constexpr int ResetStatus = 599;

    ExampleNginx(const QString &folder, int upstreamPort);
    // SIGTERM: the master stops its worker and waits for it.
    ~ExampleNginx();
    ExampleNginx(const ExampleNginx &) = delete;
    ExampleNginx &operator=(const ExampleNginx &) = delete;

    // Empty when nginx is up; else what went wrong.
    const std::string &problem() const { return m_problem; }
    QString certificate() const { return m_certificate; }
    int httpsPort() const { return m_https.port(); }
    QString httpsHost() const;
    QString httpHost() const;
    QString httpUrl() const;
    // The access log's lines of shorten requests so far, each ending in the
    // connection that carried it and its protocol ("... 3 HTTP/2.0").
    QStringList shortenRequestsInLog() const;

    static bool installed();

private:
    QString m_folder;
    LoopbackListener m_http;
    LoopbackListener m_https;
    QString m_certificate;
    std::optional<Process> m_process;
    std::string m_problem;
};

} // namespace vessaro::test
