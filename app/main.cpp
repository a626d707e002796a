// vessaro: the window. Wires the engine's settings, the window and the panel.
#include "application.h"
#include "form1.h"
#include "version.h"

#include <QCommandLineParser>

#include <cstdio>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int BadUsage = 2;

void describeOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(u"Turns long web addresses into short ones."_s);
    parser.addHelpOption();
    parser.addVersionOption();
    vessaro::addServiceOptions(parser);
    vessaro::addParallelOption(parser);
}

// Said on standard error before any window opens, as an unknown option is;
// the engine's own sentence follows for whoever looks further.
int badSetting(const QString &sentence, const vessaro::Error &error)
{
    const QString message = u"vessaro：设置有误：%1\n（%2）\n"_s.arg(sentence, error.description());
    std::fputs(message.toLocal8Bit().constData(), stderr);
    return BadUsage;
}

// Which of the service's settings is wrong: the host is judged with a
// well-formed key, so a bad key is never blamed on the host.
QString badServiceSetting(const QCommandLineParser &parser)
{
    vessaro::ShortUrlService probe = vessaro::ShortUrlService::builtIn();
    if (parser.isSet(u"api-host"_s))
        probe.ShortUrlApiHost = parser.value(u"api-host"_s);
    probe.ShortUrlAppKey = u"0000000000"_s;
    try {
        probe.validate();
    } catch (const vessaro::Error &) {
        return u"服务主机 --api-host 的值“%1”不能用。"_s.arg(probe.ShortUrlApiHost);
    }
    return u"应用密钥（--app-key 或环境变量 VESSARO_APP_KEY）必须是十位数字。"_s;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setApplicationName(u"Vessaro"_s);
    QCoreApplication::setApplicationVersion(QString::fromUtf16(vessaro::build::Version));
    {
        // Help and the version need no display, the window's application
        // object does: they are answered before it exists. Qt's own options
        // (-platform, -style) are known only to that object, so an unknown
        // option is judged later.
        QCoreApplication commandLine(argc, argv);
        QCommandLineParser parser;
        describeOptions(parser);
        parser.parse(QCoreApplication::arguments());
        if (parser.isSet(u"help"_s))
            parser.showHelp(0);
        if (parser.isSet(u"version"_s))
            parser.showVersion();
    }

    vessaro::forms::Application app(argc, argv);
    QCommandLineParser parser;
    describeOptions(parser);
    // An option the program does not know is bad usage (exit status 2), as in
    // vessaro-cli; Qt's own process() would exit 1.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "vessaro: %s (see --help)\n", parser.errorText().toLocal8Bit().constData());
        return BadUsage;
    }
    // The text boxes' context menus and the message boxes' buttons in Chinese.
    vessaro::loadChineseQtTranslations(app);

    vessaro::Form1Options options;
    try {
        options.service = vessaro::serviceFromOptions(parser);
    } catch (const vessaro::Error &error) {
        return badSetting(badServiceSetting(parser), error);
    }
    try {
        options.parallel = vessaro::parallelFromOptions(parser);
    } catch (const vessaro::Error &error) {
        return badSetting(
            u"同时进行的请求数 --parallel 必须是 1 到 %1 的整数。"_s.arg(vessaro::MaxParallel), error);
    }

    vessaro::Form1 form(std::move(options));
    form.Show();
    // The window is the program: when it closes, the process ends at once,
    // without waiting for a request that may never be answered.
    vessaro::forms::endProgram(app.exec());
}
