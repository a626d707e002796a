// The window: its text boxes with many lines, its start and memory beside a
// minimal Qt Widgets window, and how fast it goes when closed during a request
// that is never answered. Run on an X display (xvfb-run).
//
// Without arguments this is the driver: it starts itself again in one of the
// modes below, once per measurement, and prints the rows of the table.
//   minimal [--lines N]              one QPlainTextEdit
//   window --api-host H [--lines N]  Form1, as the program starts it
//   text-boxes                       TextBox with 1k, 10k and 100k lines
// With --paint-only a window ends right after its first paint.
// A mode prints "painted MS CPU_MS", then "idle KIB", then with --lines
// "loaded SECONDS KIB PEAK_KIB LINES", and ends.
#include "application.h"
#include "bench_support.h"
#include "form1.h"
#include "image_control.h"
#include "process.h"
#include "test_http_server.h"
#include "text_box.h"
#include "x11_window.h"

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace vessaro::bench;
using vessaro::test::Process;
using vessaro::test::TestHttpServer;

namespace {

const auto appKey = u"0123456789"_s;
// The size of the window's skin, for the minimal window to match.
constexpr QSize windowSize { 461, 396 };
// The centre of imgBtn in the window, in pixels (its layout is in twips:
// 4920, 5160, 1815 x 495).
constexpr QPoint convertButtonCentre { 388, 361 };

// ---- The modes, run in a child process ----

QString argumentAfter(const QStringList &arguments, const QString &name)
{
    const qsizetype at = arguments.indexOf(name);
    return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1] : QString();
}

void report(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

[[noreturn]] void endHere()
{
    std::fflush(nullptr);
    std::_Exit(0);
}

// "painted MS CPU_MS": milliseconds since the parent spawned this process,
// and the CPU time this process has used meanwhile.
void reportPainted()
{
    const qint64 spawnedAt = qEnvironmentVariable("VESSARO_BENCH_T0_NS").toLongLong();
    report(u"painted %1 %2"_s.arg(double(monotonicNanoseconds() - spawnedAt) / 1e6, 0, 'f', 1)
               .arg(processCpuSeconds() * 1e3, 0, 'f', 1));
    // Counting the instructions of the start: nothing after it.
    if (QCoreApplication::arguments().contains(u"--paint-only"_s))
        endHere();
}

// Calls back once the window has been painted for the first time: when the
// event loop is back after the paint event, its pixels have gone to the display.
class FirstPaint : public QObject
{
public:
    FirstPaint(QWidget *window, std::function<void()> then)
        : m_window(window)
        , m_then(std::move(then))
    {
        qApp->installEventFilter(this);
    }

    /** watches every paint of the application for the first one in the window */
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!m_seen && event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->window() == m_window) {
            m_seen = true;
            qApp->removeEventFilter(this);
            QTimer::singleShot(0, this, m_then);
        }
        return false;
    }

private:
    QWidget *m_window;
    std::function<void()> m_then;
    bool m_seen = false;
};

// The short URLs of the loopback service for count lines, as Text2 shows them.
QString shortUrlLines(qint64 count)
{
    QString text;
    for (qint64 n = 1; n <= count; ++n)
        text += (n > 1 ? u"\r\n"_s : QString()) + u"http://t.test/"_s + QString::number(n);
    return text;
}

int runMinimal(int argc, char **argv)
{
    QApplication app(argc, argv);
    const qint64 lines = argumentAfter(app.arguments(), u"--lines"_s).toLongLong();
    QPlainTextEdit edit;
    edit.resize(windowSize);
    FirstPaint firstPaint(&edit, [&edit, lines] {
        reportPainted();
        QTimer::singleShot(500, [&edit, lines] {
            report(u"idle %1"_s.arg(residentKiB()));
            if (lines <= 0)
                endHere();
            // The same text as the window holds after a conversion: the long
            // URLs and the short ones.
            const auto start = Clock::now();
            edit.setPlainText(
                longUrlLines(lines, u"\n"_s) + u"\n"_s + shortUrlLines(lines).replace(u'\r', u'\n'));
            QCoreApplication::processEvents();
            report(u"loaded %1 %2 %3 %4"_s.arg(secondsSince(start))
                       .arg(residentKiB())
                       .arg(peakResidentKiB())
                       .arg(lines));
            endHere();
        });
    });
    edit.show();
    return app.exec();
}

int runWindow(int argc, char **argv)
{
    vessaro::forms::Application app(argc, argv);
    const QStringList arguments = app.arguments();
    const qint64 lines = argumentAfter(arguments, u"--lines"_s).toLongLong();
    vessaro::Form1Options options;
    options.service = { argumentAfter(arguments, u"--api-host"_s), appKey };
    vessaro::Form1 form(std::move(options));

    Clock::time_point convertStart;
    QObject::connect(&form, &vessaro::Form1::conversionFinished, &form, [&form, &convertStart, lines] {
        const double seconds = secondsSince(convertStart);
        const qint64 resident = residentKiB();
        const qint64 peak = peakResidentKiB();
        const QString output = form.findChild<vessaro::forms::TextBox *>(u"Text2"_s)->Text();
        report(u"loaded %1 %2 %3 %4"_s.arg(seconds).arg(resident).arg(peak).arg(
            output.isEmpty() ? 0 : output.count(u"\r\n"_s) + 1));
        endHere();
    });
    FirstPaint firstPaint(&form, [&form, &convertStart, lines] {
        reportPainted();
        QTimer::singleShot(500, [&form, &convertStart, lines] {
            report(u"idle %1"_s.arg(residentKiB()));
            if (lines <= 0)
                endHere();
            form.findChild<vessaro::forms::TextBox *>(u"Text1"_s)->setText(longUrlLines(lines, u"\r\n"_s));
            convertStart = Clock::now();
            Q_EMIT form.findChild<vessaro::forms::ImageControl *>(u"imgBtn"_s)->Click();
        });
    });
    form.Show();
    vessaro::forms::endProgram(app.exec());
}

// Setting and reading the text of a box with many lines, as the window does
// with Text1 and Text2. CPU time: the work of this process alone.
int runTextBoxes(int argc, char **argv)
{
    QApplication app(argc, argv);
    vessaro::forms::TextBox box;
    box.resize(425, 121);
    box.show();
    QCoreApplication::processEvents();

    std::map<qint64, QString> texts;
    for (qint64 lines : scalingLineCounts)
        texts[lines] = longUrlLines(lines, u"\r\n"_s);
    printScaling(u"TextBox::setText"_s, perLineAtScale(3, [&](qint64 lines) {
        return timed([&] {
            box.setText(texts[lines]);
            // Laid out and painted, as the user would see it.
            box.repaint();
            QCoreApplication::processEvents();
        });
    }));
    printScaling(u"TextBox::Text"_s, perLineAtScale(3, [&](qint64 lines) {
        if (box.document()->blockCount() != lines)
            box.setText(texts[lines]);
        QString text;
        const Timing run = timed([&] { text = box.Text(); });
        if (text != texts[lines])
            throw std::runtime_error("the text box gave back another text");
        return run;
    }));
    return 0;
}

// ---- The driver ----

struct Run
{
    std::map<std::string, std::vector<double>> values;
    int exitCode = -1;
};

// Starts this program in a mode and gathers what it reports, within bounds.
Run runMode(const std::string &self, std::vector<std::string> arguments, std::chrono::seconds bound)
{
    arguments.insert(arguments.begin(), self);
    Process::Options options;
    options.passStartTime = true;
    Process child(arguments, options);
    Run run;
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const auto line = child.readLine(left);
        if (!line)
            break;
        const QStringList words = QString::fromStdString(*line).split(u' ', Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        std::vector<double> &values = run.values[words[0].toStdString()];
        for (qsizetype i = 1; i < words.size(); ++i)
            values.push_back(words[i].toDouble());
    }
    const auto exitCode = child.waitForExit(std::chrono::seconds(10));
    run.exitCode = exitCode ? *exitCode : -1;
    if (!exitCode)
        child.kill();
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void textBoxes(const std::string &self)
{
    note(u"3: text boxes with 1k, 10k and 100k lines"_s);
    Process child({ self, "text-boxes" }, {});
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    while (const auto line
        = child.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())))
        std::printf("%s\n", line->c_str());
    std::fflush(stdout);
    if (child.waitForExit(std::chrono::seconds(10)) != 0)
        throw std::runtime_error("the text box benchmark failed");
}

// Instructions from the start of the process to the first paint (callgrind):
// what the start costs when no other process can disturb it.
void instructionsToFirstPaint(const std::string &self)
{
    const QString valgrind = QStandardPaths::findExecutable(u"valgrind"_s);
    if (valgrind.isEmpty()) {
        note(u"no valgrind: instructions not counted"_s);
        return;
    }
    QTemporaryDir dir;
    std::vector<double> counts;
    for (const std::vector<std::string> &mode : { std::vector<std::string> { "minimal" },
             std::vector<std::string> { "window", "--api-host", "127.0.0.1:9" } }) {
        // Each process names its own file: Qt may fork on its way.
        std::vector<std::string> arguments { valgrind.toStdString(), "-q", "--tool=callgrind",
            "--callgrind-out-file=" + dir.filePath(u"callgrind.%p"_s).toStdString(), self };
        arguments.insert(arguments.end(), mode.begin(), mode.end());
        arguments.push_back("--paint-only");
        Process::Options options;
        options.passStartTime = true;
        Process child(arguments, options);
        if (child.waitForExit(std::chrono::minutes(3)) != 0)
            throw std::runtime_error("a window did not start under callgrind");
        counts.push_back(callgrindTotal(dir.filePath(u"callgrind.%1"_s.arg(child.pid()))));
    }
    printRow(u"5"_s, u"start to first paint, Form1 / minimal window, instructions"_s,
        formatRatio(counts[1] / counts[0]));
}

void startAndMemory(const std::string &self)
{
    note(u"5: start to first paint and memory, beside a minimal window"_s);
    TestHttpServer server(TestHttpServer::shorteningService());
    const std::string host = server.hostAndPort().toStdString();
    constexpr int reps = 15;
    struct Starts
    {
        std::vector<double> clock, cpu, idle;
    };
    Starts minimal, window;
    for (int rep = 0; rep < reps; ++rep) {
        // Taking turns, so that a busy spell of the machine hits both alike.
        for (auto [starts, arguments] : { std::pair { &minimal, std::vector<std::string> { "minimal" } },
                 std::pair { &window, std::vector<std::string> { "window", "--api-host", host } } }) {
            const Run run = runMode(self, arguments, std::chrono::seconds(60));
            if (run.exitCode != 0 || run.values.count("painted") == 0 || run.values.at("painted").size() < 2
                || run.values.count("idle") == 0)
                throw std::runtime_error("a window did not report its start");
            starts->clock.push_back(run.values.at("painted")[0]);
            starts->cpu.push_back(run.values.at("painted")[1]);
            starts->idle.push_back(run.values.at("idle")[0]);
        }
    }
    // The fastest start is the least disturbed; memory hardly varies, so the
    // middle run stands for it.
    const auto fastest
        = [](const std::vector<double> &values) { return *std::min_element(values.begin(), values.end()); };
    const double startRatio = fastest(window.clock) / fastest(minimal.clock);
    printRow(u"5"_s, u"start to first paint, minimal window: clock / CPU"_s,
        formatSeconds(fastest(minimal.clock) / 1e3) + u" / "_s + formatSeconds(fastest(minimal.cpu) / 1e3));
    printRow(u"5"_s, u"start to first paint, Form1: clock / CPU"_s,
        formatSeconds(fastest(window.clock) / 1e3) + u" / "_s + formatSeconds(fastest(window.cpu) / 1e3));
    printRow(u"5"_s, u"start to first paint, Form1 / minimal window, CPU"_s,
        formatRatio(fastest(window.cpu) / fastest(minimal.cpu)));
    printRow(u"5"_s, u"start to first paint, Form1 / minimal window, clock"_s, formatRatio(startRatio),
        u"<= 1.5 x"_s, verdict(startRatio <= 1.5));
    instructionsToFirstPaint(self);
    const double memoryMinimal = median(minimal.idle);
    const double memoryWindow = median(window.idle);
    printRow(u"5"_s, u"resident memory idle, minimal window"_s, formatMiB(memoryMinimal));
    printRow(u"5"_s, u"resident memory idle, Form1"_s, formatMiB(memoryWindow));
    printRow(u"5"_s, u"resident memory idle, Form1 - minimal window"_s,
        u"+"_s + formatMiB(memoryWindow - memoryMinimal), u"<= +10 MiB"_s,
        verdict(memoryWindow - memoryMinimal <= 10 * 1024));
}

void afterManyLines(const std::string &self)
{
    constexpr qint64 lines = 100'000;
    note(u"5: memory after converting %1 lines"_s.arg(lines));
    TestHttpServer server(TestHttpServer::shorteningService());
    const Run window = runMode(self,
        { "window", "--api-host", server.hostAndPort().toStdString(), "--lines", std::to_string(lines) },
        std::chrono::minutes(10));
    const Run minimal
        = runMode(self, { "minimal", "--lines", std::to_string(lines) }, std::chrono::minutes(5));
    if (!window.values.count("loaded") || !minimal.values.count("loaded"))
        throw std::runtime_error("a window did not report its memory after the conversion");
    const auto &converted = window.values.at("loaded");
    const auto &loaded = minimal.values.at("loaded");
    const bool complete = qint64(converted[3]) == lines;
    printRow(u"5"_s, u"Form1 converting %1 lines, per line (click to Text2 filled)"_s.arg(lines),
        formatSeconds(converted[0] / lines), u"all lines back"_s, verdict(complete));
    printRow(u"5"_s, u"resident memory after, Form1: now / peak"_s,
        formatMiB(converted[1]) + u" / "_s + formatMiB(converted[2]));
    printRow(u"5"_s, u"resident memory, minimal window holding the same text: now / peak"_s,
        formatMiB(loaded[1]) + u" / "_s + formatMiB(loaded[2]));
    const int accepted = server.acceptedConnections();
    printRow(u"2"_s, u"TCP connections accepted, Form1 over %1 lines"_s.arg(lines), QString::number(accepted),
        u"1"_s, verdict(accepted == 1));
}

// The program itself, closed by the window system while its first request
// hangs on a server that accepts and never answers.
void closeDuringRequest(x11::Display &display)
{
    note(u"6: closing the window during a request that is never answered"_s);
    const QString figure = u"close during an unanswered request -> process gone"_s;
    const QString goal = u"<= 1000 ms"_s;
    const QString xdotool = QStandardPaths::findExecutable(u"xdotool"_s);
    if (xdotool.isEmpty()) {
        printRow(u"6"_s, figure, u"not run: no xdotool"_s, goal, u"MISS"_s);
        return;
    }
    TestHttpServer server([](const std::string &) {
        TestHttpServer::Reply reply;
        reply.behaviour = TestHttpServer::Behaviour::Silent;
        return reply;
    });
    Process program({ VESSARO_APP_PATH, "--api-host", server.hostAndPort().toStdString(), "--app-key",
                        appKey.toStdString() },
        {});

    std::optional<x11::WindowPlace> window;
    for (int tries = 0; tries < 200 && !window; ++tries) {
        window = display.findWindowOf(program.pid());
        if (!window)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!window) {
        printRow(u"6"_s, figure, u"no window"_s, goal, u"MISS"_s);
        return;
    }
    // The sample input is in Text1: a click converts it.
    const QPoint click = QPoint(window->left, window->top) + convertButtonCentre;
    Process clicker({ xdotool.toStdString(), "mousemove", std::to_string(click.x()),
                        std::to_string(click.y()), "click", "1" },
        {});
    clicker.waitForExit(std::chrono::seconds(10));
    for (int tries = 0; tries < 1000 && server.targets().empty(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (server.targets().empty()) {
        printRow(u"6"_s, figure, u"the click sent no request"_s, goal, u"MISS"_s);
        return;
    }
    // Let the request settle into its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto closedAt = display.requestClose(window->id);
    if (!closedAt) {
        printRow(u"6"_s, figure, u"no display"_s, goal, u"MISS"_s);
        return;
    }
    if (!program.waitForExit(std::chrono::seconds(10))) {
        program.kill();
        printRow(u"6"_s, figure, u"> 10 s, killed"_s, goal, u"MISS"_s);
        return;
    }
    const double seconds = std::chrono::duration<double>(*program.exitedAt() - *closedAt).count();
    printRow(u"6"_s, figure, formatSeconds(seconds), goal, verdict(seconds <= 1.0));
}

int runDriver(const std::string &self, const QStringList &items)
{
    const auto wanted = [&items](const QString &item) { return items.isEmpty() || items.contains(item); };
    x11::Display display;
    if (!display.isOpen())
        throw std::runtime_error("no X display: run under xvfb-run");
    if (wanted(u"boxes"_s))
        textBoxes(self);
    if (wanted(u"start"_s))
        startAndMemory(self);
    if (wanted(u"after"_s))
        afterManyLines(self);
    if (wanted(u"close"_s))
        closeDuringRequest(display);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    try {
        if (mode == u"minimal"_s)
            return runMinimal(argc, argv);
        if (mode == u"window"_s)
            return runWindow(argc, argv);
        if (mode == u"text-boxes"_s)
            return runTextBoxes(argc, argv);
        // The driver: the items to run, all when none is named.
        QStringList items;
        for (int i = 1; i < argc; ++i)
            items << QString::fromLocal8Bit(argv[i]);
        return runDriver(std::filesystem::read_symlink("/proc/self/exe").string(), items);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
