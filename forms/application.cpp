/*
 * Turns an exception that leaves an event handler into one message box and the end of the process.
 * Events pass through notify, which hands what it catches to fatalError; that builds the box
 * through errorMessageBox and messageBox, runs it modally and calls endProgram. On the way
 * breakableText slips zero-width spaces into runs that are too wide, and the clipboard handler of
 * messageBox takes them out of copied text.
 */
#include "application.h"

#include "error_numbers.h"
#include "fonts.h"

#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTextBoundaryFinder>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::forms {

Application::Application(int &argc, char **argv)
    : QApplication(argc, argv)
{
    setFont(userInterfaceFont());
}

// Both catch branches end in fatalError, which does not return, so neither needs a result and
// neither lets its exception travel on into Qt's event loop.
bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const vessaro::Error &error) {
        fatalError(error);
    } catch (const std::exception &error) {
        fatalError(vessaro::Error(UnexpectedError, QString::fromLocal8Bit(error.what())));
    }
}

namespace {

constexpr QChar ZeroWidthSpace(0x200B);

} // namespace

// Cuts each run between two line-break opportunities by measured width. With characters 10 pixels
// wide and a limit of 300, a run of 70 becomes pieces of 30, 30 and 10.
QString breakableText(const QString &text, const QFontMetrics &metrics, int maxRunPixels)
{
    QString result;
    result.reserve(text.size());
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    qsizetype runStart = 0;
    while (runStart < text.size()) {
        qsizetype runEnd = breaks.toNextBoundary();
        if (runEnd < 0)
            runEnd = text.size();
        const QStringView run = QStringView(text).mid(runStart, runEnd - runStart);
        qsizetype pieceStart = 0;
        for (qsizetype i = 0; i < run.size();) {
            // A surrogate pair is stepped over whole, so that no break lands inside a character.
            const qsizetype next = i + (run[i].isHighSurrogate() && i + 1 < run.size() ? 2 : 1);
            // A piece keeps at least one character, even one wider than the limit, so no piece
            // comes out empty.
            if (i > pieceStart
                && metrics.horizontalAdvance(run.mid(pieceStart, next - pieceStart).toString())
                    > maxRunPixels) {
                result += run.mid(pieceStart, i - pieceStart);
                result += ZeroWidthSpace;
                pieceStart = i;
            }
            i = next;
        }
        result += run.mid(pieceStart);
        runStart = runEnd;
    }
    return result;
}

QMessageBox *messageBox(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text)
{
    auto *box = new QMessageBox(icon, title, QString(), QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    // A run this wide fits the text column of the box on any screen 640 pixels wide or more.
    constexpr int MaxRunPixels = 300;
    box->setText(breakableText(text, QFontMetrics(box->font()), MaxRunPixels));
    // The text can be selected and copied: a copy holds it as it came, without
    // the break hints (the box is modal, so nothing else is copied meanwhile).
    QClipboard *clipboard = QGuiApplication::clipboard();
    // The setText here raises changed again; that second call finds no zero-width space, which
    // ends the cycle.
    QObject::connect(clipboard, &QClipboard::changed, box, [clipboard](QClipboard::Mode mode) {
        const QString copied = clipboard->text(mode);
        if (copied.contains(ZeroWidthSpace))
            clipboard->setText(QString(copied).remove(ZeroWidthSpace), mode);
    });
    return box;
}

QMessageBox *errorMessageBox(QWidget *parent, const QString &heading, const vessaro::Error &error)
{
    QMessageBox *box = messageBox(parent, QMessageBox::Critical, u"Vessaro"_s,
        heading + u"\n\n错误 %1：%2"_s.arg(error.number()).arg(error.description()));
    box->setObjectName(u"errorMessage"_s);
    return box;
}

void endProgram(int exitCode)
{
    // _Exit does not flush the C streams, so buffered output would be lost without this.
    std::fflush(nullptr);
    std::_Exit(exitCode);
}

void fatalError(const vessaro::Error &error)
{
    std::unique_ptr<QMessageBox> box(errorMessageBox(nullptr, u"运行时错误，程序将结束。"_s, error));
    box->exec();
    endProgram(1);
}

} // namespace vessaro::forms
