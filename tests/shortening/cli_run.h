#pragma once

// vessaro-cli as the tests run it: its input on standard input, in this
// process's environment less the settings a test does not mean to give
// (VESSARO_APP_KEY, VESSARO_PARALLEL, SSL_CERT_FILE), plus those it names.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <ostream>

namespace vessaro::test {

struct CliRun
{
    int exitCode = -1;
    QByteArray out, err;
    bool operator==(const CliRun &) const = default;
};

void PrintTo(const CliRun &run, std::ostream *os);

struct CliOptions
{
    // "NAME=value" entries added to the environment.
    QStringList environment;
    // Standard output goes to this file instead of CliRun::out.
    QString standardOutputFile;
};

// Runs the converter to its end (a failed expectation after two minutes).
CliRun runCli(const QStringList &arguments, const QByteArray &input, const CliOptions &options = {});

// http://l.test/1 to http://l.test/COUNT, a line each.
QByteArray numberedLines(int count);

} // namespace vessaro::test
