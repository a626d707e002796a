#pragma once

#include "error.h"

#include <QApplication>
#include <QMessageBox>

class QFontMetrics;

namespace vessaro::forms {

// The program's application object. An error that leaves an event handler is
// fatal: one message box with its number and description, then the end.
class Application : public QApplication
{
    Q_OBJECT

public:
    Application(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;
};

// A message box that shows its text as the very characters given: a service's
// reply may hold markup, which must neither render nor offer a link. A run of
// text without a break opportunity is made breakable, so the text wraps within
// the box instead of widening it past the screen and being cut off. Not shown yet.
QMessageBox *messageBox(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text);

// Where the text of a message box may break, beyond its own break
// opportunities: a zero-width space in every run wider than maxRunPixels.
QString breakableText(const QString &text, const QFontMetrics &metrics, int maxRunPixels);

// A message box that tells an error's number and description, in Chinese,
// under a heading that says what failed. Not shown yet.
QMessageBox *errorMessageBox(QWidget *parent, const QString &heading, const vessaro::Error &error);

// Ends the process at once: no close query, no unload, nothing waited for.
[[noreturn]] void endProgram(int exitCode = 0);

// Shows the error, then ends the process when the user dismisses it.
[[noreturn]] void fatalError(const vessaro::Error &error);

} // namespace vessaro::forms
