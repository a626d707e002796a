/*
 * Starts the converter as a child process, hands it one block of input and waits for its end
 * before collecting the exit code and both output streams. Failed expectations are recorded but do
 * not stop the calling test.
 */
#include "cli_run.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::test {

void PrintTo(const CliRun &run, std::ostream *os)
{
    *os << "exit " << run.exitCode << ", out:\n"
        << run.out.toStdString() << "err:\n"
        << run.err.toStdString();
}

CliRun runCli(const QStringList &arguments, const QByteArray &input, const CliOptions &options)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removal comes before the caller's entries go in, so a test that names one of these still
    // gets its value through.
    for (const QString &name : { u"VESSARO_APP_KEY"_s, u"VESSARO_PARALLEL"_s, u"SSL_CERT_FILE"_s })
        environment.remove(name);
    // Splits at the first "=" alone: "A=b=c" sets A to "b=c".
    for (const QString &entry : options.environment)
        environment.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
    process.setProcessEnvironment(environment);
    if (!options.standardOutputFile.isEmpty())
        process.setStandardOutputFile(options.standardOutputFile);
    process.start(QStringLiteral(VESSARO_CLI_PATH), arguments);
    EXPECT_TRUE(process.waitForStarted());
    process.write(input);
    // The channel closes once the pending input is written, which gives the child its end of
    // input.
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(120000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    return { process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError() };
}

QByteArray numberedLines(int count)
{
    QByteArray lines;
    for (int i = 1; i <= count; ++i)
        lines += "http://l.test/" + QByteArray::number(i) + "\n";
    return lines;
}

} // namespace vessaro::test
