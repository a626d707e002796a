// vessaro: the window. Wires the engine's settings, the window and the panel.
#include "application.h"
#include "form1.h"
#include "version.h"

#include <QCommandLineParser>

#include <cstdio>

using namespace Qt::Literals::StringLiterals;

int main(int argc, char *argv[])
{
    vessaro::forms::Application app(argc, argv);
    QApplication::setApplicationName(u"Vessaro"_s);
    QApplication::setApplicationVersion(QString::fromUtf16(vessaro::build::Version));

    QCommandLineParser parser;
    parser.setApplicationDescription(u"Turns long web addresses into short ones."_s);
    parser.addHelpOption();
    parser.addVersionOption();
    vessaro::addServiceOptions(parser);
    vessaro::addParallelOption(parser);
    // An option the program does not know is bad usage (exit status 2), as in
    // vessaro-cli; Qt's own process() would exit 1.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "vessaro: %s (see --help)\n", parser.errorText().toLocal8Bit().constData());
        return 2;
    }
    if (parser.isSet(u"help"_s))
        parser.showHelp(0);
    if (parser.isSet(u"version"_s))
        parser.showVersion();
    // The text boxes' context menus and the message boxes' buttons in Chinese.
    vessaro::loadChineseQtTranslations(app);

    vessaro::Form1Options options;
    try {
        options.service = vessaro::serviceFromOptions(parser);
        options.parallel = vessaro::parallelFromOptions(parser);
    } catch (const vessaro::Error &error) {
        vessaro::forms::fatalError(error);
    }

    vessaro::Form1 form(std::move(options));
    form.Show();
    // The window is the program: when it closes, the process ends at once,
    // without waiting for a request that may never be answered.
    vessaro::forms::endProgram(app.exec());
}
