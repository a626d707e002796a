// The window against the service over https, as a public site runs it: the
// example nginx site (TLS and HTTP/2) in front of the loopback service, its
// certificate trusted, driven through the real widgets.
#include "example_nginx.h"
#include "form1.h"
#include "image_control.h"
#include "line_server.h"
#include "text_box.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace vessaro;

namespace {

QString numberedLines(int count)
{
    QStringList lines;
    for (int i = 1; i <= count; ++i)
        lines << u"http://l.test/%1"_s.arg(i);
    return lines.join(u"\r\n"_s);
}

} // namespace

TEST(Form1Https, ConvertsOverHttp2ThroughTheExampleSite)
{
    if (!test::ExampleNginx::installed())
        GTEST_SKIP() << "nginx is not installed (scripts/test installs nginx-light)";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    test::LineServer server([](int line, int) { return test::shortUrlReply(line); });
    test::ExampleNginx nginx(folder.path(), server.server().port());
    ASSERT_EQ(nginx.problem(), "");

    QStringList expected;
    for (int i = 1; i <= 40; ++i)
        expected << u"http://s/S%1"_s.arg(i);
    // Many at once (first, while no connection is open yet), and the window's
    // own default: one request after another.
    for (int parallel : { 16, ConversionOptions::defaultParallel() }) {
        SCOPED_TRACE(parallel);
        const qsizetype logBefore = nginx.shortenRequestsInLog().size();
        Form1Options options;
        options.service = ShortUrlService { nginx.httpsHost(), u"0123456789"_s };
        options.today = [] { return QDate(2026, 12, 16); };
        options.fetchOptions.caFile = QFile::encodeName(nginx.certificate());
        options.parallel = parallel;
        options.opener = [](const QUrl &) {};
        options.endProgram = [] {};
        Form1 form(options);
        form.Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        form.findChild<forms::TextBox *>(u"Text1"_s)->setText(numberedLines(40));
        QSignalSpy finished(&form, &Form1::conversionFinished);
        QTest::mouseClick(form.findChild<forms::ImageControl *>(u"imgBtn"_s), Qt::LeftButton);
        ASSERT_TRUE(finished.wait(30000));
        EXPECT_EQ(form.findChild<forms::TextBox *>(u"Text2"_s)->Text(), expected.join(u"\r\n"_s));

        const QStringList log = nginx.shortenRequestsInLog().mid(logBefore);
        EXPECT_EQ(log.size(), 40);
        QSet<QString> connections;
        for (const QString &line : log) {
            EXPECT_TRUE(line.endsWith(u" HTTP/2.0"_s)) << line.toStdString();
            connections.insert(line.section(u' ', -2, -2));
        }
        EXPECT_EQ(connections.size(), 1) << "the requests shared one connection";
        while (QApplication::overrideCursor())
            QApplication::restoreOverrideCursor();
    }
}
