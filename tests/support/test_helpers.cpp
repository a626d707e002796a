/*
 * Supplies a handler that leaves requests unanswered, a file reader that turns failure into an
 * empty array, and a printer that makes line ends visible.
 */
#include "test_helpers.h"

#include <QFile>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::test {

TestHttpServer::Handler silent()
{
    return [](const std::string &) {
        TestHttpServer::Reply reply;
        reply.behaviour = TestHttpServer::Behaviour::Silent;
        return reply;
    };
}

QByteArray readResource(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::string show(const QString &text)
{
    // replace edits in place, hence the copy.
    return QString(text).replace(u"\r"_s, u"\\r"_s).replace(u"\n"_s, u"\\n"_s).toStdString();
}

} // namespace vessaro::test
