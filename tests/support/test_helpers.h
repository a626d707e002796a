#pragma once

#include "test_http_server.h"

#include <QByteArray>
#include <QString>

#include <string>

namespace vessaro::test {

// A server handler that reads each request and never answers.
TestHttpServer::Handler silent();

// The bytes of a file or of an embedded resource (":/..."); empty when it
// cannot be read.
QByteArray readResource(const QString &path);

// The text with CR and LF written as \r and \n, for failure messages.
std::string show(const QString &text);

} // namespace vessaro::test
