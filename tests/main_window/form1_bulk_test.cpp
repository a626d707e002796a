// The window on bulk work, as real widgets against the loopback server: what
// it says for each kind of reply, what it keeps, stopping with Esc, the
// keyboard, the title's progress and the close path. Waits go through
// QTest::qWaitFor inside ASSERT_TRUE, so that a wait that runs out fails the test.
#include "form1.h"
#include "image_control.h"
#include "line_server.h"
#include "reply_kinds.h"
#include "test_http_server.h"
#include "text_box.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

using namespace Qt::Literals::StringLiterals;
using namespace vessaro;
using test::TestHttpServer;
using Reply = TestHttpServer::Reply;
using test::answer;
using test::LineServer;
using test::shortUrlReply;

namespace {

// Keeps a request pending, so that a test can press Esc, close the window or destroy it in the
// middle of a conversion.
Reply silentReply()
{
    Reply reply;
    reply.behaviour = TestHttpServer::Behaviour::Silent;
    return reply;
}

// A message's text without the zero-width spaces that let long runs wrap.
QString withoutBreakHints(QString text)
{
    return text.remove(QChar(0x200B));
}

QString numberedLines(int count)
{
    QStringList lines;
    for (int i = 1; i <= count; ++i)
        lines << u"http://l.test/%1"_s.arg(i);
    return lines.join(u"\r\n"_s);
}

// Holds replies back until the test lets them go.
class Gate
{
public:
    void wait()
    {
        std::unique_lock lock(m_mutex);
        // The predicate lets a waiter through at once if the gate was opened earlier, and sends it
        // back to sleep after a spurious wake-up.
        m_changed.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        // The flag changes under the mutex, so a waiter cannot test it, miss the notification and
        // then sleep for good.
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Nothing sets this back to false: once open, the gate lets every later wait pass.
    bool m_open = false;
};

// A window whose close query refuses, as a subclass may.
class RefusingForm1 : public Form1
{
public:
    using Form1::Form1;
    // Counts the close queries, so that a test can tell one refusal from repeated asking.
    int queries = 0;

protected:
    void Form_QueryUnload(bool &cancel, int) override
    {
        ++queries;
        cancel = true;
    }
};

// Gives the tests a set of options that points the window at a loopback server, lookups for its
// controls, and a clean pointer after each test. Each test builds its own server and window and
// declares the server first, so the window is destroyed before the server it talks to.
class Form1BulkTest : public ::testing::Test
{
protected:
    // One request at a time is the default, which makes the order of requests predictable. The
    // date is fixed, and the opener and endProgram callbacks do nothing, so a test neither opens
    // an address nor ends the test program.
    static Form1Options options(const QString &apiHost, int parallel = 1)
    {
        Form1Options options;
        options.service = ShortUrlService { apiHost, u"0123456789"_s };
        options.today = [] { return QDate(2026, 12, 16); };
        options.fetchOptions.connectTimeout = std::chrono::seconds(2);
        // A silent reply would run into this limit after a second. Tests that need the request to
        // stay pending until they act raise it to 60 seconds.
        options.fetchOptions.stallTimeout = std::chrono::seconds(1);
        options.fetchOptions.totalTimeout = std::chrono::seconds(10);
        options.parallel = parallel;
        options.opener = [](const QUrl &) {};
        options.endProgram = [] {};
        return options;
    }

    // Finds the box by its object name, anywhere below the form. The result is null when no
    // TextBox has that name, and callers use it unchecked, so the names here must match those the
    // window sets.
    static forms::TextBox *box(Form1 &form, const char *name)
    {
        return form.findChild<forms::TextBox *>(QString::fromLatin1(name));
    }
    static forms::ImageControl *convertButton(Form1 &form)
    {
        return form.findChild<forms::ImageControl *>(u"imgBtn"_s);
    }
    // Keyboard tests need the active window, since focusWidget() is null without one. ASSERT_TRUE
    // requires a function returning void, and its failure leaves this helper only, not the calling
    // test.
    static void showAndActivate(Form1 &form)
    {
        form.Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        form.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    }
    static bool hourglassShown()
    {
        // overrideCursor() is null when no override is set, so it is tested before its shape is
        // read.
        return QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
    }

    void TearDown() override
    {
        // Override pointers form a stack that belongs to the application, not to the window.
        // Emptying it keeps a test that stopped halfway from passing its hourglass on to the next
        // one.
        while (QApplication::overrideCursor())
            QApplication::restoreOverrideCursor();
    }
};

} // namespace

// Each kind of reply (tests/support/reply_kinds.cpp) in a list of three, as
// the engine's outcome for it comes out in the window: a line that goes on is
// its short URL or an empty line in the lower box, and the lines without one
// are told in one summary; an error ends the conversion there, told in one
// message with its number, its name and the service's words, and the results
// before it are kept. The misbehaving line takes each place in turn.
TEST_F(Form1BulkTest, EachKindOfReplyIsToldOnceAndNothingIsThrownAway)
{
    // The window's names of the errors the kinds end with.
    const std::map<int, QString> errorNames
        = { { 28, u"请求超时"_s }, { 1101, u"服务拒绝了应用密钥"_s }, { 1102, u"服务一直繁忙"_s } };
    int place = 0;
    for (const test::ReplyKind &kind : test::replyKinds()) {
        const int badLine = 1 + place++ % 3;
        SCOPED_TRACE(std::string(kind.name) + ", line " + std::to_string(badLine));
        LineServer server([&](int line, int attempt) {
            return line == badLine ? kind.reply(line, attempt) : shortUrlReply(line);
        });
        Form1Options quick = options(server.hostAndPort());
        quick.fetchOptions.stallTimeout = test::kReplyKindStall;
        Form1 form(std::move(quick));
        form.Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        const QString input = numberedLines(3);
        box(form, "Text1")->setText(input);
        box(form, "Text2")->setText(u"old"_s);
        QSignalSpy finished(&form, &Form1::conversionFinished);
        QTest::mouseClick(convertButton(form), Qt::LeftButton);

        QStringList kept;
        const char *messageName = nullptr;
        QStringList messageHas;
        if (kind.error == 0) {
            for (int line = 1; line <= 3; ++line)
                kept << (line == badLine ? kind.shortUrlOf(line) : u"http://s/S%1"_s.arg(line));
            if (!kind.reason.isEmpty()) {
                messageName = "summaryMessage";
                messageHas << u"1 行没有得到短网址：第 %1 行（%2）"_s.arg(badLine).arg(kind.reason);
            }
        } else {
            for (int line = 1; line < badLine; ++line)
                kept << u"http://s/S%1"_s.arg(line);
            messageName = "errorMessage";
            messageHas << u"转换在第 %1 行停止"_s.arg(badLine) << u"%1 个结果"_s.arg(badLine - 1)
                       << u"错误 %1：%2"_s.arg(kind.error).arg(errorNames.at(kind.error)) << kind.errorHas;
        }

        QMessageBox *message = nullptr;
        if (kind.error != 0) {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return (message = form.findChild<QMessageBox *>(u"errorMessage"_s)) != nullptr; },
                30000));
            EXPECT_FALSE(convertButton(form)->isEnabled()) << "no new conversion while the message is up";
        } else {
            ASSERT_TRUE(finished.wait(30000));
            if (messageName) {
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] {
                        return (message = form.findChild<QMessageBox *>(QString::fromLatin1(messageName)))
                            != nullptr;
                    },
                    5000));
            }
        }
        int boxes = 0;
        for (QMessageBox *any : form.findChildren<QMessageBox *>())
            boxes += any->isVisible() ? 1 : 0;
        EXPECT_EQ(boxes, messageName ? 1 : 0) << "one message at most";
        if (message) {
            for (const QString &part : messageHas)
                EXPECT_TRUE(message->text().contains(part))
                    << message->text().toStdString() << "\nlacks " << part.toStdString();
            message->button(QMessageBox::Ok)->click();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return convertButton(form)->isEnabled(); }, 5000));
        EXPECT_FALSE(hourglassShown());
        EXPECT_EQ(box(form, "Text1")->Text(), input) << "the user's list is kept";
        // The box is filled as it always was: a line break before each result
        // once it holds text, so an empty result before any text leaves no line.
        QString filled;
        for (const QString &result : kept)
            filled = filled.isEmpty() ? result : filled + u"\r\n"_s + result;
        EXPECT_EQ(box(form, "Text2")->Text(), filled);
        EXPECT_EQ(server.asked(badLine), kind.asked);
    }
}

// A reset in the middle of a reply on line 500 of 1,000 ends the conversion
// there, told in one message, with the 499 results before it kept.
TEST_F(Form1BulkTest, AResetAtLine500KeepsThe499ResultsBeforeIt)
{
    LineServer server(test::resetMidBodyAt(500));
    Form1 form(options(server.hostAndPort()));
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const QString input = numberedLines(1000);
    box(form, "Text1")->setText(input);
    QTest::mouseClick(convertButton(form), Qt::LeftButton);
    QMessageBox *message = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (message = form.findChild<QMessageBox *>(u"errorMessage"_s)) != nullptr; }, 30000));
    for (const QString &part : { u"转换在第 500 行停止"_s, u"499 个结果"_s })
        EXPECT_TRUE(message->text().contains(part)) << message->text().toStdString();
    message->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return convertButton(form)->isEnabled(); }, 5000));
    EXPECT_FALSE(hourglassShown());
    EXPECT_EQ(box(form, "Text1")->Text(), input) << "the user's list is kept";
    const QStringList kept = box(form, "Text2")->Text().split(u"\r\n"_s);
    ASSERT_EQ(kept.size(), 499);
    EXPECT_EQ(kept.front(), u"http://s/S1"_s);
    EXPECT_EQ(kept.back(), u"http://s/S499"_s);
}

// What a service says is shown as the characters it sent: markup neither
// renders nor offers a link to click.
TEST_F(Form1BulkTest, AServicesMarkupIsShownAsItsCharacters)
{
    const QString markup
        = u"<h1 style=\"color:red\">密钥已过期</h1><a href=\"http://evil.test/login\">点这里重新登录</a>"_s;
    // The markup holds quotes that JSON must escape. Qt writes it as a one-element array, ["..."];
    // mid(1) and chopped(1) take off the brackets and leave the quoted, escaped string to put into
    // the object.
    const QByteArray body = "{\"error\":{\"message\":"
        + QJsonDocument(QJsonArray { markup }).toJson(QJsonDocument::Compact).mid(1).chopped(1) + "}}";
    struct Row
    {
        int status;
        const char *message;
    };
    // The two statuses take the two ways to a message: 400 lets the conversion go on and lands in
    // the summary, 403 ends it with the error box. Both must show the text plainly.
    for (const Row &row : { Row { 400, "summaryMessage" }, Row { 403, "errorMessage" } }) {
        SCOPED_TRACE(row.status);
        LineServer server([&](int, int) { return answer(row.status, body); });
        Form1 form(options(server.hostAndPort()));
        form.Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        box(form, "Text1")->setText(numberedLines(1));
        QTest::mouseClick(convertButton(form), Qt::LeftButton);
        QMessageBox *message = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return (message = form.findChild<QMessageBox *>(QString::fromLatin1(row.message))) != nullptr;
            },
            10000));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(message));
        EXPECT_EQ(message->textFormat(), Qt::PlainText);
        EXPECT_TRUE(withoutBreakHints(message->text()).contains(markup)) << message->text().toStdString();
        // qt_msgbox_label is the object name Qt gives the label that shows a message box's main
        // text. Checking the label as well as the box covers what is really drawn.
        auto *label = message->findChild<QLabel *>(u"qt_msgbox_label"_s);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->text(), message->text());

        // A click anywhere on the text follows no link.
        label->setOpenExternalLinks(false);
        // QLabel emits linkActivated only while it does not open links itself, so the setting
        // above makes a followed link visible to this spy instead of starting a browser.
        QSignalSpy links(label, &QLabel::linkActivated);
        // Clicks in a grid, 12 pixels apart across and 6 down, because the place where a rendered
        // link would sit is not known beforehand.
        for (int y = 2; y < label->height(); y += 6) {
            for (int x = 2; x < label->width(); x += 12)
                QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(x, y));
        }
        EXPECT_EQ(links.size(), 0);
        message->button(QMessageBox::Ok)->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return convertButton(form)->isEnabled(); }, 5000));
    }
}

// A long reason without a space wraps within the box, which stays within the
// screen: none of it is cut off.
TEST_F(Form1BulkTest, ALongUnbrokenReasonWrapsWithinTheBox)
{
    // 200 characters without a space give word wrap no place to break, so only break hints can
    // keep the label narrow.
    const QByteArray reason(200, 'x');
    LineServer server([&](int, int) { return answer(400, "{\"error\":\"" + reason + "\"}"); });
    Form1 form(options(server.hostAndPort()));
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    box(form, "Text1")->setText(numberedLines(1));
    QTest::mouseClick(convertButton(form), Qt::LeftButton);
    QMessageBox *message = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (message = form.findChild<QMessageBox *>(u"summaryMessage"_s)) != nullptr; }, 10000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(message));
    EXPECT_TRUE(withoutBreakHints(message->text()).contains(QString::fromLatin1(reason)));
    EXPECT_LE(message->frameGeometry().width(), message->screen()->availableGeometry().width());
    auto *label = message->findChild<QLabel *>(u"qt_msgbox_label"_s);
    ASSERT_NE(label, nullptr);
    // For a wrapping label the minimum width follows the widest piece that cannot be broken. If it
    // exceeds the real width, some run got no usable hint.
    EXPECT_LE(label->minimumSizeHint().width(), label->width()) << "the text is wider than its column";
    // Asks how tall the text gets at the width the label really has, which reveals lines lost
    // below the bottom edge.
    EXPECT_LE(label->heightForWidth(label->width()), label->height()) << "the wrapped text is cut off below";
    label->setSelection(0, int(label->text().size()));
    ASSERT_TRUE(label->hasSelectedText()) << "the text is selectable";
    QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
    // Unlike the message text above, the clipboard is compared without removing break hints first,
    // so a hint left in the copy would split the 200 characters and fail the test.
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains(QString::fromLatin1(reason)))
        << "a copy holds the reason as it came";
    message->button(QMessageBox::Ok)->click();
}

TEST_F(Form1BulkTest, PassedOverLinesAreToldWithTheirNumbers)
{
    LineServer server([](int line, int) { return shortUrlReply(line); });
    Form1 form(options(server.hostAndPort()));
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    box(form, "Text1")
        ->setText(u"my links\r\nhttps://l.test/1\r\n\r\n  http://l.test/2\r\nHTTP://l.test/3"_s);
    QSignalSpy finished(&form, &Form1::conversionFinished);
    QTest::mouseClick(convertButton(form), Qt::LeftButton);
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(box(form, "Text2")->Text(), u"http://s/S1\r\nhttp://s/S3"_s) << "https lines are converted";
    QMessageBox *message = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (message = form.findChild<QMessageBox *>(u"summaryMessage"_s)) != nullptr; }, 5000));
    EXPECT_TRUE(
        message->text().contains(u"2 个非空行不以 http:// 或 https:// 开头，已跳过：第 1 行、第 4 行"_s))
        << message->text().toStdString();
}

TEST_F(Form1BulkTest, EscStopsTheConversionAndKeepsWhatCameBefore)
{
    LineServer server([](int line, int) { return line < 3 ? shortUrlReply(line) : silentReply(); });
    Form1Options slow = options(server.hostAndPort());
    slow.fetchOptions.stallTimeout = std::chrono::seconds(60);
    Form1 form(std::move(slow));
    showAndActivate(form);
    box(form, "Text1")->setText(numberedLines(5));
    QTest::mouseClick(convertButton(form), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.asked(3) == 1; }, 10000));

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QMessageBox *message = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (message = form.findChild<QMessageBox *>(u"errorMessage"_s)) != nullptr; }, 5000));
    EXPECT_TRUE(message->text().contains(u"转换在第 3 行停止"_s)) << message->text().toStdString();
    EXPECT_TRUE(message->text().contains(u"错误 42：转换已按 Esc 停止"_s)) << message->text().toStdString();
    EXPECT_EQ(box(form, "Text2")->Text(), u"http://s/S1\r\nhttp://s/S2"_s);
    message->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return convertButton(form)->isEnabled(); }, 5000));
    EXPECT_EQ(server.asked(4), 0);
}

TEST_F(Form1BulkTest, CtrlEnterConvertsAndTheSampleIsSelectedAtFirst)
{
    LineServer server([](int line, int) { return shortUrlReply(line); });
    Form1 form(options(server.hostAndPort()));
    showAndActivate(form);
    forms::TextBox *text1 = box(form, "Text1");
    ASSERT_EQ(QApplication::focusWidget(), text1);
    EXPECT_EQ(text1->textCursor().selectionStart(), 0);
    EXPECT_EQ(text1->textCursor().selectionEnd(), text1->document()->characterCount() - 1)
        << "the whole sample is selected";

    QTest::keyClicks(text1, u"http://l.test/7"_s);
    EXPECT_EQ(text1->Text(), u"http://l.test/7"_s) << "typing replaces the sample";

    QSignalSpy finished(&form, &Form1::conversionFinished);
    for (Qt::Key key : { Qt::Key_Return, Qt::Key_Enter }) {
        QTest::keyClick(text1, key, Qt::ControlModifier);
        ASSERT_TRUE(finished.wait(10000));
        EXPECT_EQ(box(form, "Text2")->Text(), u"http://s/S7"_s);
        EXPECT_EQ(text1->Text(), u"http://l.test/7"_s) << "no line break is typed";
    }
}

TEST_F(Form1BulkTest, TheTitleShowsTheLastCount)
{
    // Line 1 comes back at once, line 2 only when the test lets it: the title
    // must show 1/2 meanwhile, however soon after 0/2 line 1 came.
    Gate gate;
    LineServer server([&](int line, int) {
        if (line == 2)
            gate.wait();
        return shortUrlReply(line);
    });
    Form1 form(options(server.hostAndPort()));
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    box(form, "Text1")->setText(numberedLines(2));
    QSignalSpy finished(&form, &Form1::conversionFinished);
    QTest::mouseClick(convertButton(form), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.windowTitle() == u"Vessaro 1/2"_s; }, 5000))
        << form.windowTitle().toStdString();
    gate.open();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(form.windowTitle(), u"Vessaro"_s);
}

TEST_F(Form1BulkTest, TheTitleSaysWhenTheServiceIsWaitedFor)
{
    LineServer server([](int line, int attempt) {
        return line == 1 && attempt == 1 ? answer(429, "", "Retry-After: 3\r\n") : shortUrlReply(line);
    });
    Form1 form(options(server.hostAndPort()));
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    box(form, "Text1")->setText(numberedLines(1));
    QSignalSpy finished(&form, &Form1::conversionFinished);
    QTest::mouseClick(convertButton(form), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return form.windowTitle().contains(u"第 1 行：服务繁忙（HTTP 429），等待"_s); }, 5000));
    const QRegularExpression drawn(u"^服务繁忙，等待 [123] 秒（第 1 行）$"_s);
    EXPECT_TRUE(drawn.match(form.progressShown()).hasMatch()) << form.progressShown().toStdString();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(box(form, "Text2")->Text(), u"http://s/S1"_s);
}

TEST_F(Form1BulkTest, AfterACloseDuringAConversionThePointerAndButtonComeBack)
{
    // The first request is never answered; later ones are.
    LineServer server([](int, int attempt) { return attempt == 1 ? silentReply() : shortUrlReply(1); });
    Form1Options slow = options(server.hostAndPort());
    slow.fetchOptions.stallTimeout = std::chrono::seconds(60);
    Form1 form(std::move(slow));
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    box(form, "Text1")->setText(numberedLines(1));
    box(form, "Text2")->setText(u"old"_s);
    QSignalSpy finished(&form, &Form1::conversionFinished);
    QTest::mouseClick(convertButton(form), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.asked(1) == 1; }, 5000));
    ASSERT_TRUE(hourglassShown());

    EXPECT_TRUE(form.close());
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_FALSE(form.isConverting());
    EXPECT_FALSE(hourglassShown()) << "the application-wide pointer is restored";
    EXPECT_TRUE(convertButton(form)->isEnabled());
    EXPECT_EQ(form.findChild<QMessageBox *>(), nullptr) << "a closed window reports nothing";
    EXPECT_TRUE(box(form, "Text2")->Text().isEmpty()) << "emptied at the start, and nothing came";
    EXPECT_FALSE(box(form, "Text1")->isReadOnly());

    // Shown again, the window converts as before: the stop is not left behind.
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QTest::mouseClick(convertButton(form), Qt::LeftButton);
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(box(form, "Text2")->Text(), u"http://s/S1"_s);
    EXPECT_EQ(form.findChild<QMessageBox *>(), nullptr);
}

TEST_F(Form1BulkTest, AWindowDestroyedWhileConvertingTakesItsPointerAlong)
{
    LineServer server([](int, int) { return silentReply(); });
    // Held by pointer so that the test can destroy the window at a chosen moment, in the middle of
    // the conversion.
    auto form = std::make_unique<Form1>(options(server.hostAndPort()));
    form->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    box(*form, "Text1")->setText(numberedLines(1));
    QTest::mouseClick(convertButton(*form), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.asked(1) == 1; }, 5000));
    ASSERT_TRUE(hourglassShown());
    form.reset();
    // No override at all may remain: the pointer is application-wide, and with its window gone
    // nothing else would take it back.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(Form1BulkTest, ACloseQueryThatRefusesKeepsTheWindowOpen)
{
    // No conversion is started, so the address needs no server behind it.
    RefusingForm1 form(options(u"127.0.0.1:9"_s));
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_FALSE(form.close());
    EXPECT_EQ(form.queries, 1);
    EXPECT_TRUE(form.isVisible());
}

TEST_F(Form1BulkTest, ParallelRequestsFillTheBoxInInputOrder)
{
    LineServer server([](int line, int) {
        Reply reply = line % 5 == 0 ? answer(404, "") : shortUrlReply(line);
        reply.delay = std::chrono::milliseconds((line * 7) % 3);
        return reply;
    });
    QString expected;
    for (int parallel : { 1, 8 }) {
        SCOPED_TRACE(parallel);
        Form1 form(options(server.hostAndPort(), parallel));
        form.Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        box(form, "Text1")->setText(numberedLines(200));
        QSignalSpy finished(&form, &Form1::conversionFinished);
        QTest::mouseClick(convertButton(form), Qt::LeftButton);
        ASSERT_TRUE(finished.wait(30000));
        if (parallel == 1)
            expected = box(form, "Text2")->Text();
        else
            EXPECT_EQ(box(form, "Text2")->Text(), expected);
    }
    EXPECT_TRUE(expected.startsWith(
        u"http://s/S1\r\nhttp://s/S2\r\nhttp://s/S3\r\nhttp://s/S4\r\n\r\nhttp://s/S6"_s));
}

TEST_F(Form1BulkTest, QtsOwnTextsAreInChinese)
{
    loadChineseQtTranslations(*QCoreApplication::instance());
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), u"确定"_s);
    // Only the start is compared, as a translation may carry its shortcut letter after the word.
    EXPECT_TRUE(QCoreApplication::translate("QWidgetTextControl", "&Copy").startsWith(u"复制"_s))
        << "the text boxes' context menu";
    QMessageBox box(QMessageBox::Warning, u"Vessaro"_s, u"x"_s, QMessageBox::Ok);
    EXPECT_TRUE(box.button(QMessageBox::Ok)->text().contains(u"确定"_s))
        << box.button(QMessageBox::Ok)->text().toStdString();
}

// The window program answers its command line as vessaro-cli does, before any
// window opens: help, the version, an unknown option and a bad setting need no
// display. An unknown option or a bad setting is bad usage (exit status 2),
// said on standard error, a bad setting in Chinese naming it; Qt's own options
// are left to Qt. Each row runs without a display, and with one when it has
// "both".
TEST(VessaroWindowProgram, CommandLine)
{
    struct Row
    {
        QStringList arguments;
        bool both;
        int exitCode;
        QByteArray outputHas;
        QStringList errorHas;
    };
    const Row rows[] = {
        { { u"--help"_s }, false, 0, "--api-host", {} },
        { { u"--version"_s }, false, 0, "Vessaro ", {} },
        { { u"--bogus"_s }, true, 2, {}, { u"bogus"_s } },
        { { u"-platform"_s, u"offscreen"_s, u"--bogus"_s }, true, 2, {}, { u"bogus"_s } },
        { { u"--api-host"_s, u"127.0.0.1:0"_s }, true, 2, {},
            { u"设置有误"_s, u"--api-host"_s, u"127.0.0.1:0"_s } },
        { { u"--parallel"_s, u"0"_s }, true, 2, {}, { u"设置有误"_s, u"--parallel"_s, u"1 到 256"_s } },
        { { u"-reverse"_s, u"--style=fusion"_s, u"--parallel"_s, u"abc"_s }, true, 2, {},
            { u"设置有误"_s, u"--parallel"_s } },
        { { u"--app-key"_s, u"12345"_s }, true, 2, {}, { u"设置有误"_s, u"--app-key"_s } },
    };
    for (const Row &row : rows)
        for (const bool display : { false, true }) {
            if (display && !row.both)
                continue;
            SCOPED_TRACE(row.arguments.join(u' ').toStdString() + (display ? " (display)" : " (no display)"));
            QProcess program;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.remove(u"VESSARO_APP_KEY"_s);
            environment.remove(u"VESSARO_PARALLEL"_s);
            if (display) {
                environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
            } else {
                for (const QString &name : { u"DISPLAY"_s, u"WAYLAND_DISPLAY"_s, u"QT_QPA_PLATFORM"_s })
                    environment.remove(name);
            }
            program.setProcessEnvironment(environment);
            program.start(QStringLiteral(VESSARO_APP_PATH), row.arguments);
            ASSERT_TRUE(program.waitForFinished(15000)) << "no answer: a message box waits for a click?";
            const QByteArray output = program.readAllStandardOutput();
            const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
            EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors.toStdString();
            EXPECT_EQ(program.exitCode(), row.exitCode) << errors.toStdString();
            EXPECT_TRUE(output.contains(row.outputHas)) << output.toStdString();
            for (const QString &part : row.errorHas)
                EXPECT_TRUE(errors.contains(part))
                    << errors.toStdString() << "\nlacks " << part.toStdString();
        }
}
