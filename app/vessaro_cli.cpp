// vessaro-cli: long URLs on standard input, short URLs on standard output.
#include "conversion.h"
#include "error.h"
#include "error_numbers.h"
#include "replace_all.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

using namespace Qt::Literals::StringLiterals;

namespace {

void writeTo(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

int fail(int exitCode, const vessaro::Error &error)
{
    writeTo(stderr, u"error %1: %2\n"_s.arg(error.number()).arg(error.description()));
    return exitCode;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"vessaro-cli"_s);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        u"Reads long URLs from standard input, one per line, and writes the short URLs that the "
        u"URL-shortening service gives for the lines beginning with http://, one per line."_s);
    parser.addHelpOption();
    vessaro::addServiceOptions(parser);
    parser.process(app);

    vessaro::ShortUrlService service;
    try {
        service = vessaro::serviceFromOptions(parser);
    } catch (const vessaro::Error &error) {
        return fail(2, error);
    }

    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return fail(2, vessaro::Error(vessaro::UnreadableInputError, u"Standard input cannot be read."_s));
    // LF and CR LF both end a line here; the engine splits at CR LF only.
    const QString text = vessaro::replaceAll(
        vessaro::replaceAll(QString::fromUtf8(input.readAll()), u"\r\n", u"\n"), u"\n", u"\r\n");

    vessaro::ConversionProgress progress;
    if (isatty(fileno(stderr))) {
        progress = [](qsizetype done, qsizetype total) {
            writeTo(stderr, u"\r%1/%2"_s.arg(done).arg(total));
            if (done == total)
                writeTo(stderr, u"\n"_s);
        };
    }

    try {
        const QString result = vessaro::chkTheUrl(text, service, vessaro::defaultPageFetch(), progress);
        if (!result.isEmpty())
            writeTo(stdout, vessaro::replaceAll(result, u"\r\n", u"\n") + u'\n');
    } catch (const vessaro::Error &error) {
        if (progress)
            writeTo(stderr, u"\n"_s);
        return fail(1, error);
    }
    return 0;
}
