#include "application.h"

#include "error_numbers.h"
#include "fonts.h"

#include <QMessageBox>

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

QMessageBox *errorMessageBox(QWidget *parent, const QString &heading, const vessaro::Error &error)
{
    auto *box = new QMessageBox(QMessageBox::Critical, u"Vessaro"_s,
        heading + u"\n\n错误 %1：%2"_s.arg(error.number()).arg(error.description()), QMessageBox::Ok, parent);
    box->setObjectName(u"errorMessage"_s);
    return box;
}

void endProgram(int exitCode)
{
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
