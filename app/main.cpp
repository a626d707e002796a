// vessaro: the window. Wires the engine's settings, the window and the panel.
#include "application.h"
#include "form1.h"
#include "version.h"

#include <QCommandLineParser>

#include <algorithm>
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

// A bad setting, said in Chinese and naming it (exit status 2); 0 when all are good.
int checkSettings(const QCommandLineParser &parser)
{
    try {
        vessaro::serviceFromOptions(parser);
    } catch (const vessaro::Error &error) {
        return badSetting(badServiceSetting(parser), error);
    }
    try {
        vessaro::parallelFromOptions(parser);
    } catch (const vessaro::Error &error) {
        return badSetting(
            u"同时进行的请求数 --parallel 必须是 1 到 %1 的整数。"_s.arg(vessaro::MaxParallel), error);
    }
    return 0;
}

// Qt's own options (QGuiApplication's and QApplication's), removed from the
// command line by the application object itself. Those marked true take a
// value as the next argument unless it is given after '='.
struct QtOption
{
    QLatin1StringView name;
    bool takesValue;
};
constexpr QtOption kQtOptions[] = {
    { "platform"_L1, true },
    { "platformpluginpath"_L1, true },
    { "platformtheme"_L1, true },
    { "plugin"_L1, true },
    { "qwindowgeometry"_L1, true },
    { "qwindowicon"_L1, true },
    { "qwindowtitle"_L1, true },
    { "session"_L1, true },
    { "display"_L1, true },
    { "geometry"_L1, true },
    { "style"_L1, true },
    { "stylesheet"_L1, true },
    { "qmljsdebugger"_L1, false },
    { "reverse"_L1, false },
    { "widgetcount"_L1, false },
};

// The command line as our own parser sees it once the application object has
// taken Qt's options out; judged without a display, so that a mistake is
// said before the program asks for one.
QStringList withoutQtOptions(const QStringList &arguments)
{
    QStringList ours;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == u"--"_s) {
            ours << arguments.mid(i);
            break;
        }
        if (i == 0 || !argument.startsWith(u'-')) {
            ours << argument;
            continue;
        }
        const QStringView name = QStringView(argument).mid(argument.startsWith(u"--"_s) ? 2 : 1);
        const qsizetype equals = name.indexOf(u'=');
        const QStringView bare = equals < 0 ? name : name.left(equals);
        const auto qt = std::find_if(std::begin(kQtOptions), std::end(kQtOptions),
            [&](const QtOption &option) { return bare == option.name; });
        if (qt == std::end(kQtOptions)) {
            ours << argument;
        } else if (qt->takesValue && equals < 0) {
            ++i;
        }
    }
    return ours;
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
        const bool understood = parser.parse(withoutQtOptions(QCoreApplication::arguments()));
        if (parser.isSet(u"help"_s))
            parser.showHelp(0);
        if (parser.isSet(u"version"_s))
            parser.showVersion();
        // An option the program does not know is bad usage (exit status 2),
        // as in vessaro-cli; Qt's own process() would exit 1.
        if (!understood) {
            std::fprintf(stderr, "vessaro: %s (see --help)\n", parser.errorText().toLocal8Bit().constData());
            return BadUsage;
        }
        if (const int status = checkSettings(parser))
            return status;
    }

    vessaro::forms::Application app(argc, argv);
    QCommandLineParser parser;
    describeOptions(parser);
    // Judged once already: Qt has taken its own options out by now.
    if (!parser.parse(QCoreApplication::arguments()))
        return BadUsage;
    // The text boxes' context menus and the message boxes' buttons in Chinese.
    vessaro::loadChineseQtTranslations(app);

    vessaro::Form1Options options;
    options.service = vessaro::serviceFromOptions(parser);
    options.parallel = vessaro::parallelFromOptions(parser);

    vessaro::Form1 form(std::move(options));
    form.Show();
    // The window is the program: when it closes, the process ends at once,
    // without waiting for a request that may never be answered.
    vessaro::forms::endProgram(app.exec());
}
