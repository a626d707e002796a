/*
 * Builds Form1 windows, mostly through one fixture helper, with a fixed date and callbacks that
 * only record, drives them with synthetic mouse and key events and checks what the user would see.
 * Conversions run against a local TestHttpServer that numbers its replies, so the output box shows
 * the order of the results. Tests that wait for a conversion's end put a QSignalSpy on
 * conversionFinished before they click imgBtn, run the event loop until it fires, and then read
 * boxes, title and cursor. Gate holds a reply back where the busy state itself is under test.
 */
#include "form1.h"
#include "image_control.h"
#include "images.h"
#include "loopback_sockets.h"
#include "test_http_server.h"
#include "text_box.h"
#include "window_build_settings.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <condition_variable>
#include <mutex>

using namespace Qt::Literals::StringLiterals;
using namespace vessaro;
using test::TestHttpServer;

namespace {

// Holds the server's replies back until the test lets them go.
class Gate
{
public:
    // Called inside a request handler, which it blocks. The count rises under the mutex before the
    // thread sleeps, so a test that sees waiting() == 1 knows that a request has arrived and has
    // no answer yet. The count never falls: it tells arrivals, not present sleepers. After open()
    // the predicate holds, so later callers count themselves and pass straight through.
    void wait()
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        // The flag changes under the mutex that wait() tests it with, so a handler cannot find it
        // false, miss the notification and sleep on. Nothing closes the gate again; each test
        // makes its own.
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    int waiting()
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_waiting = 0;
};

// n ends the short URL, so the first and second reply can be told apart in the output box.
// url_long stays x whatever was asked; a test that wants the long URL reads it from the targets
// the server recorded.
TestHttpServer::Reply shortUrlReply(int n)
{
    TestHttpServer::Reply reply;
    reply.body = "[{\"url_short\":\"http://t.test/" + QByteArray::number(n) + "\",\"url_long\":\"x\"}]";
    return reply;
}

class Form1Test : public ::testing::Test
{
protected:
    // The default date lies after the first day of the vbgg1 panel, so the panel shows unless a
    // test passes an earlier one. Tests that convert pass their own server as apiHost. The
    // two-second limits keep a failing connection from holding up the run.
    std::unique_ptr<Form1> makeForm(
        const QString &apiHost = u"127.0.0.1:9"_s, QDate today = QDate(2026, 12, 16))
    {
        Form1Options options;
        options.service = ShortUrlService { apiHost, u"0123456789"_s };
        options.today = [today] { return today; };
        options.fetchOptions.connectTimeout = std::chrono::seconds(2);
        options.fetchOptions.stallTimeout = std::chrono::seconds(2);
        // Both callbacks capture the fixture and write to its members, so the form must not
        // outlive the fixture; a unique_ptr local to the test body sees to that. Recording the
        // request to end also keeps the test process running when imgClose is clicked.
        options.opener = [this](const QUrl &url) { opened.push_back(url); };
        options.endProgram = [this] { ++endRequests; };
        return std::make_unique<Form1>(std::move(options));
    }

    static forms::TextBox *box(Form1 &form, const char *name)
    {
        // findChild looks through the direct children before it goes deeper. The panel holds a
        // widget named Text1 too, and this order is what makes the form's own box the one found.
        // An unknown name gives null.
        return form.findChild<forms::TextBox *>(QString::fromLatin1(name));
    }
    static forms::ImageControl *image(Form1 &form, const char *name)
    {
        return form.findChild<forms::ImageControl *>(QString::fromLatin1(name));
    }
    static QWidget *panel(Form1 &form) { return form.findChild<QWidget *>(u"vbgg1"_s); }

    static void showAndWait(Form1 &form)
    {
        form.Show();
        // Tests use the window's final place and size, which are settled only once it is on the
        // screen. ASSERT_TRUE returns from this helper alone: on failure the test is marked failed
        // but its body goes on.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    }

    // The pointer at local, in the widget as it stands now.
    static void sendMove(QWidget *widget, QPoint local, Qt::MouseButtons buttons)
    {
        sendMoveTo(widget, widget->mapToGlobal(local), buttons);
    }
    static void sendMoveTo(QWidget *widget, QPoint global, Qt::MouseButtons buttons)
    {
        // The local position is worked out afresh from the global one, because a drag may have
        // moved the window since the last event. A move has no button of its own: NoButton goes in
        // that place and the held buttons in the next.
        QMouseEvent move(
            QEvent::MouseMove, widget->mapFromGlobal(global), global, Qt::NoButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(widget, &move);
    }
    static void sendPress(QWidget *widget, QPoint local, Qt::MouseButton button)
    {
        // The button is given twice: as the one that caused the event and as the set held after
        // it, which for a press includes it. sendEvent delivers before it returns, so the effect
        // can be checked on the next line.
        QMouseEvent press(
            QEvent::MouseButtonPress, local, widget->mapToGlobal(local), button, button, Qt::NoModifier);
        QApplication::sendEvent(widget, &press);
    }
    static void sendRelease(QWidget *widget, QPoint local, Qt::MouseButton button)
    {
        // For a release the set of held buttons is taken after the event, hence NoButton, while
        // the button that went up is still named as the cause.
        QMouseEvent release(QEvent::MouseButtonRelease, local, widget->mapToGlobal(local), button,
            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &release);
    }

    static bool hourglassShown()
    {
        // overrideCursor() is null when no override is set, so the pointer is tested before its
        // shape is read.
        return QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
    }

    void TearDown() override
    {
        // Override cursors form a stack that belongs to the application, not to the form. A test
        // that stops in the middle of a conversion could leave one behind and spoil
        // hourglassShown() in the next, so the stack is emptied down to null.
        while (QApplication::overrideCursor())
            QApplication::restoreOverrideCursor();
    }

    std::vector<QUrl> opened;
    int endRequests = 0;
};

} // namespace

TEST_F(Form1Test, ControlsLieOverTheirDrawnElements)
{
    auto form = makeForm();
    struct Case
    {
        const char *name;
        QRect pixels;
    };
    const Case cases[] = {
        { "vbgg1", QRect(16, 336, 297, 57) },
        { "Text2", QRect(18, 210, 425, 121) },
        { "Text1", QRect(18, 58, 425, 121) },
        { "imgClose", QRect(422, 0, 41, 21) },
        { "imgBtn", QRect(328, 344, 121, 33) },
    };
    QStringList creationOrder;
    // children() lists objects in the order they were added, as long as no widget is raised or
    // lowered. The loop keeps only direct child widgets, so neither the inner parts of the
    // controls nor objects that are no widgets appear in the list.
    for (QObject *child : form->children()) {
        if (child->isWidgetType())
            creationOrder << child->objectName();
    }
    EXPECT_EQ(
        creationOrder, (QStringList { u"vbgg1"_s, u"Text2"_s, u"Text1"_s, u"imgClose"_s, u"imgBtn"_s }));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget *control = form->findChild<QWidget *>(QString::fromLatin1(c.name));
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->geometry(), c.pixels);
    }

    EXPECT_EQ(form->size(), QSize(462, 396)) << "as laid out, one pixel wider than the picture";
    // The form has not been shown here, so isVisible() would be false for every child.
    // isVisibleTo() asks whether the panel would appear if the form did, which tells a hidden
    // panel from one merely waiting for its parent.
    EXPECT_FALSE(panel(*form)->isVisibleTo(form.get())) << "the panel is laid out hidden";
    EXPECT_EQ(form->windowTitle(), u"Vessaro"_s);
    EXPECT_TRUE(form->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(form->windowIcon().isNull());

    for (const char *name : { "Text1", "Text2" }) {
        SCOPED_TRACE(name);
        forms::TextBox *text = box(*form, name);
        EXPECT_EQ(text->frameShape(), QFrame::NoFrame);
        EXPECT_EQ(text->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        EXPECT_EQ(text->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        EXPECT_EQ(text->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        EXPECT_FALSE(text->isReadOnly());
        EXPECT_TRUE(text->Text().isEmpty());
        EXPECT_EQ(text->viewport()->cursor().shape(), Qt::IBeamCursor);
    }
    for (const char *name : { "imgBtn", "imgClose" }) {
        SCOPED_TRACE(name);
        forms::ImageControl *img = image(*form, name);
        EXPECT_TRUE(img->isEnabled());
        EXPECT_EQ(img->focusPolicy(), Qt::NoFocus);
        // A cursor made from a picture reports BitmapCursor, whatever the picture is. The hot spot
        // is compared as well, to tie it to the hand cursor from the resources.
        EXPECT_EQ(img->cursor().shape(), Qt::BitmapCursor);
        EXPECT_EQ(img->cursor().hotSpot(), resources::handCursor().hotSpot());
    }
    EXPECT_EQ(form->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(Form1Test, LoadSizesCentresAndFillsTheSampleBeforeTheFirstShow)
{
    auto form = makeForm();
    showAndWait(*form);
    EXPECT_EQ(form->size(), QSize(461, 396)) << "exactly the picture";
    // Width and Height count fifteenths of a pixel: 461 * 15 = 6915 and 396 * 15 = 5940. Showing
    // the form has taken it from the 462 pixels of the layout to the picture's 461.
    EXPECT_EQ(form->Width(), 6915);
    EXPECT_EQ(form->Height(), 5940);

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The centring is done in fifteenths and rounded to pixels only at the end. A screen 1280
    // pixels wide gives 19200 - 6915 = 12285, half of which rounds to 6142; 6142 / 15 = 409.47, so
    // the window starts at pixel 409.
    const int left = Form1::centredOffset(screen.width() * 15, 6915);
    const int top = Form1::centredOffset(screen.height() * 15, 5940);
    // The primary screen need not begin at (0, 0) on a desktop of several screens, so its top left
    // corner is added to the centred offset.
    EXPECT_EQ(form->pos(), screen.topLeft() + QPoint(qRound(left / 15.0), qRound(top / 15.0)));

    const QString home = u"http://"_s + QString::fromUtf16(build::GuideHost);
    EXPECT_EQ(Form1::sampleInput(), home + u"\r\n"_s + home + u"/navigate.html"_s);
    EXPECT_EQ(box(*form, "Text1")->Text(), Form1::sampleInput());
    EXPECT_TRUE(box(*form, "Text2")->Text().isEmpty());
    EXPECT_TRUE(form->mask().isEmpty()) << "no pixel of the skin is see-through";
}

TEST(Form1Centring, HalvesTheDifferenceRoundingHalvesToEven)
{
    struct Case
    {
        int screen, window, expected;
    };
    // The first two rows need each other: always rounding halves up would give 457 for 456.5, and
    // cutting them off would give 457 for 457.5. Only rounding to the even neighbour gives 456 and
    // 458. The negative row shows the same rule below zero, where -457.5 becomes -458.
    const Case cases[] = {
        { 6915 + 913, 6915, 456 }, // 456.5
        { 6915 + 915, 6915, 458 }, // 457.5
        { 6915 + 914, 6915, 457 }, // even difference: exact
        { 19200, 6915, 6142 }, // 6142.5 on a 1280-pixel screen
        { 6000, 6915, -458 }, // -457.5: a screen smaller than the window
        { 6915, 6915, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.screen) + " - " + std::to_string(c.window));
        EXPECT_EQ(Form1::centredOffset(c.screen, c.window), c.expected);
    }
}

TEST_F(Form1Test, PanelShowsFromItsFirstDayOn)
{
    struct Case
    {
        QDate today;
        bool visible;
    };
    // The first two rows are the days on either side of the change: hidden on 19 April 2012, shown
    // on the 20th itself. The others lie far from it on both sides.
    const Case cases[] = {
        { QDate(2012, 4, 19), false },
        { QDate(2012, 4, 20), true },
        { QDate(2026, 12, 16), true },
        { QDate(1999, 1, 1), false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.today.toString(Qt::ISODate).toStdString());
        auto form = makeForm(u"127.0.0.1:9"_s, c.today);
        showAndWait(*form);
        EXPECT_EQ(panel(*form)->isVisible(), c.visible);
    }
}

TEST_F(Form1Test, TabGoesThroughTheBoxesAndThePanelWhenShown)
{
    for (bool panelShown : { false, true }) {
        SCOPED_TRACE(panelShown ? "panel shown" : "panel hidden");
        auto form = makeForm(u"127.0.0.1:9"_s, panelShown ? QDate(2020, 1, 1) : QDate(2000, 1, 1));
        showAndWait(*form);
        form->activateWindow();
        // Focus is given only in the active window. Without this wait focusWidget() could still be
        // null and the first key press would have no target.
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
        QWidget *text1 = box(*form, "Text1");
        QWidget *text2 = box(*form, "Text2");
        EXPECT_EQ(QApplication::focusWidget(), text1) << "Text1 has the focus on first display";

        // The list is one full round and a step more: from Text1 to Text2, to the panel's box if
        // it shows, back to Text1 and on to Text2, which proves that the ring closes. The two
        // images are not in it, as they take no focus.
        std::vector<QWidget *> expected = { text2 };
        if (panelShown)
            expected.push_back(panel(*form)->findChild<QWidget *>(u"Text1"_s));
        expected.push_back(text1);
        expected.push_back(text2);
        for (QWidget *next : expected) {
            // The key goes to whichever widget has the focus now, so each step starts where the
            // last one ended. QPlainTextEdit takes Tab as text unless it is told to change the
            // focus, so this also shows that the boxes give the key up.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), next)
                << "focus on "
                << (QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->objectName())
                                                : "nothing");
        }
    }
}

TEST_F(Form1Test, OnlyTheLeftButtonAloneOnTheBackgroundDragsTheWindow)
{
    struct Case
    {
        const char *name;
        Qt::MouseButton press;
        Qt::MouseButtons held;
        bool moves;
    };
    const Case cases[] = {
        { "left alone (1)", Qt::LeftButton, Qt::LeftButton, true },
        { "right alone (2)", Qt::RightButton, Qt::RightButton, false },
        { "left and right (3)", Qt::LeftButton, Qt::LeftButton | Qt::RightButton, false },
        { "no button", Qt::NoButton, Qt::NoButton, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto form = makeForm();
        showAndWait(*form);
        const QPoint start = form->pos();
        const QPoint onTitle(100, 15);
        // The pointer is fixed in screen coordinates before anything moves. Positions taken
        // relative to the form would shift along with the window during the drag.
        const QPoint pointer = form->mapToGlobal(onTitle);
        if (c.press != Qt::NoButton)
            sendPress(form.get(), onTitle, c.press);
        sendMoveTo(form.get(), pointer + QPoint(1, 1), c.held);
        // Both offsets count from the place of the press, not from the previous move. The window
        // must therefore end 31 and 21 pixels from its start, and not 32 and 22, the sum of the
        // two moves.
        sendMoveTo(form.get(), pointer + QPoint(31, 21), c.held);
        if (c.moves) {
            // Without a window manager the window follows the pointer by hand.
            EXPECT_TRUE(form->isMovingByHand() || form->pos() != start);
            // A move handed to the window system leaves the final position to that system, so the
            // exact place is checked only when the form moves itself.
            if (form->isMovingByHand()) {
                EXPECT_EQ(form->pos(), start + QPoint(31, 21));
            }
        } else {
            EXPECT_FALSE(form->isMovingByHand());
            EXPECT_EQ(form->pos(), start);
        }
        if (c.press != Qt::NoButton)
            sendRelease(form.get(), form->mapFromGlobal(pointer + QPoint(31, 21)), c.press);
        EXPECT_FALSE(form->isMovingByHand()) << "the release ends the move";
        const QPoint after = form->pos();
        // A move with no button held comes after the release. If the form kept any drag state,
        // this event would carry the window along.
        sendMove(form.get(), onTitle + QPoint(60, 60), Qt::NoButton);
        EXPECT_EQ(form->pos(), after);
    }
}

TEST_F(Form1Test, MovesOverControlsNeverDrag)
{
    auto form = makeForm(u"127.0.0.1:9"_s, QDate(2020, 1, 1));
    showAndWait(*form);
    // The sample is selected at first, and a press on a selection starts dragging the text.
    box(*form, "Text1")->moveCursor(QTextCursor::End);
    const QPoint start = form->pos();
    // Mouse events of a text box arrive at its viewport, so the viewport is the target here and
    // not the box. Qt passes a mouse event that a control ignores on to its parent, so such an
    // event could reach the form and start a drag.
    for (QWidget *control : { static_cast<QWidget *>(box(*form, "Text1")->viewport()),
             static_cast<QWidget *>(box(*form, "Text2")->viewport()),
             static_cast<QWidget *>(image(*form, "imgBtn")), static_cast<QWidget *>(image(*form, "imgClose")),
             panel(*form) }) {
        SCOPED_TRACE(control->objectName().toStdString());
        sendPress(control, QPoint(3, 3), Qt::LeftButton);
        sendMove(control, QPoint(13, 13), Qt::LeftButton);
        sendMove(control, QPoint(23, 23), Qt::LeftButton);
        sendRelease(control, QPoint(-5, -5), Qt::LeftButton); // off the control: no click
        EXPECT_EQ(form->pos(), start);
        EXPECT_FALSE(form->isMovingByHand());
    }
}

TEST_F(Form1Test, ConvertShowsBusyStateThenTheShortUrls)
{
    // The gate and the counter are declared before the server, whose handler refers to them, so
    // they are destroyed after it. The counter is atomic because the handler runs apart from the
    // test's own thread.
    Gate gate;
    std::atomic_int served { 0 };
    TestHttpServer server([&](const std::string &) {
        gate.wait();
        return shortUrlReply(++served);
    });
    auto form = makeForm(server.hostAndPort());
    showAndWait(*form);
    box(*form, "Text2")->setText(u"old result"_s);
    QSignalSpy finished(form.get(), &Form1::conversionFinished);

    QTest::mouseClick(image(*form, "imgBtn"), Qt::LeftButton);
    // From here the first request is at the server and unanswered, so the busy state stands still
    // while it is checked. qWaitFor keeps the event loop running, which the form needs to do its
    // work.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate.waiting() == 1; }, 5000));
    EXPECT_TRUE(form->isConverting());
    EXPECT_TRUE(hourglassShown());
    EXPECT_FALSE(image(*form, "imgBtn")->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->windowTitle() == u"Vessaro 0/2"_s; }, 5000))
        << form->windowTitle().toStdString();
    EXPECT_TRUE(box(*form, "Text2")->Text().isEmpty()) << "the last run's results are gone at the start";
    EXPECT_TRUE(box(*form, "Text1")->isReadOnly());
    QTest::keyClicks(box(*form, "Text1"), u"typed"_s);
    EXPECT_EQ(box(*form, "Text1")->Text(), Form1::sampleInput()) << "the input being converted stays";

    QSignalSpy clicks(image(*form, "imgBtn"), &forms::ImageControl::Click);
    QTest::mouseClick(image(*form, "imgBtn"), Qt::LeftButton);
    EXPECT_EQ(clicks.size(), 0) << "a disabled button starts nothing";

    gate.open();
    ASSERT_TRUE(finished.wait(10000));
    // The handler numbers requests as they arrive, so 1 before 2 shows that the first input line
    // was also sent first. The lines are joined by CR LF, with none after the last.
    EXPECT_EQ(box(*form, "Text2")->Text(), u"http://t.test/1\r\nhttp://t.test/2"_s);
    EXPECT_EQ(box(*form, "Text1")->Text(), Form1::sampleInput()) << "the input is left as it was";
    EXPECT_FALSE(box(*form, "Text1")->isReadOnly());
    EXPECT_TRUE(image(*form, "imgBtn")->isEnabled());
    EXPECT_FALSE(hourglassShown());
    EXPECT_EQ(form->windowTitle(), u"Vessaro"_s);

    const auto targets = server.targets();
    // ASSERT and not EXPECT: the lines below index the list, so a wrong count must end the test
    // here.
    ASSERT_EQ(targets.size(), 2u);
    const QStringList sample = Form1::sampleInput().split(u"\r\n"_s);
    EXPECT_EQ(test::queryValue(targets[0], u"url_long"_s), sample[0]);
    EXPECT_EQ(test::queryValue(targets[1], u"url_long"_s), sample[1]);
}

// The skin as the picture draws it: the window's pixels outside the text
// boxes, where the user's text and the cursor are, and outside except.
static int pixelsUnlikeThePicture(const QImage &window, const QRect &except = {})
{
    const QImage picture = resources::backgroundPicture();
    const QRect boxes[] = { QRect(18, 58, 425, 121), QRect(18, 210, 425, 121) };
    int unlike = 0;
    // The bounds come from the picture, so the window's image must be at least as large; the idle
    // test asserts equal sizes before it calls this. The default for except is an empty rectangle,
    // which contains no point and so leaves nothing more out.
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QPoint p(x, y);
            if (boxes[0].contains(p) || boxes[1].contains(p) || except.contains(p))
                continue;
            // The mask drops the top byte, alpha, so images of different formats compare by colour
            // alone.
            if ((window.pixel(p) & 0xFFFFFF) != (picture.pixel(p) & 0xFFFFFF))
                ++unlike;
        }
    }
    return unlike;
}

static int pixelsUnlike(const QImage &a, const QImage &b, const QRect &area)
{
    int unlike = 0;
    // QRect's bottom() and right() are the last row and column inside it, hence <=. An area 366
    // wide that starts at 0 ends at column 365.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            unlike += (a.pixel(x, y) & 0xFFFFFF) != (b.pixel(x, y) & 0xFFFFFF) ? 1 : 0;
    }
    return unlike;
}

TEST_F(Form1Test, IdleTheSkinIsThePictureBeforeAndAfterAConversion)
{
    TestHttpServer server(TestHttpServer::shorteningService());
    auto form = makeForm(server.hostAndPort(), QDate(2000, 1, 1)); // the panel hidden
    showAndWait(*form);
    ASSERT_EQ(form->grab().size(), resources::backgroundPicture().size());
    EXPECT_EQ(pixelsUnlikeThePicture(form->grab().toImage()), 0);
    QSignalSpy finished(form.get(), &Form1::conversionFinished);
    QTest::mouseClick(image(*form, "imgBtn"), Qt::LeftButton);
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_TRUE(form->progressShown().isEmpty());
    EXPECT_EQ(pixelsUnlikeThePicture(form->grab().toImage()), 0);
}

TEST_F(Form1Test, WhileConvertingTheSkinShowsTheCountAndADimmedButton)
{
    Gate gate;
    std::atomic_int served { 0 };
    TestHttpServer server([&](const std::string &) {
        const int n = ++served;
        // The first request is answered at once and the second held, so the form rests at one done
        // out of two until the gate opens.
        if (n == 2)
            gate.wait();
        return shortUrlReply(n);
    });
    auto form = makeForm(server.hostAndPort(), QDate(2000, 1, 1));
    showAndWait(*form);
    const QImage idle = form->grab().toImage();
    QSignalSpy finished(form.get(), &Form1::conversionFinished);
    QTest::mouseClick(image(*form, "imgBtn"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->progressShown() == u"正在转换 1/2"_s; }, 5000))
        << form->progressShown().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->windowTitle() == u"Vessaro 1/2"_s; }, 5000))
        << "the taskbar keeps the count: " << form->windowTitle().toStdString();

    const QImage busy = form->grab().toImage();
    const QRect titleStrip(0, 0, 366, 31); // left of the caption glyphs
    const QRect convertButton(326, 343, 120, 32);
    EXPECT_GT(pixelsUnlike(idle, busy, titleStrip), 100) << "the count is drawn on the title strip";
    // The button area has 120 * 32 = 3840 pixels, so more than 3456 of them must differ. A dimming
    // that touched only the lettering would not reach that.
    EXPECT_GT(
        pixelsUnlike(idle, busy, convertButton), convertButton.width() * convertButton.height() * 9 / 10)
        << "the whole button looks disabled";
    EXPECT_EQ(pixelsUnlikeThePicture(busy, titleStrip.united(convertButton)), 0) << "nothing else changes";

    gate.open();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(pixelsUnlikeThePicture(form->grab().toImage()), 0);
}

TEST_F(Form1Test, InputWithoutUrlsEmptiesTheOutput)
{
    auto form = makeForm();
    showAndWait(*form);
    box(*form, "Text1")->setText(u"no address here\r\nftp://only.files"_s);
    box(*form, "Text2")->setText(u"old"_s);
    QSignalSpy finished(form.get(), &Form1::conversionFinished);
    QTest::mouseClick(image(*form, "imgBtn"), Qt::LeftButton);
    // wait() needs a signal sent after it was called. With nothing to convert, the end must still
    // be reported from the event loop and not from within the click.
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_TRUE(box(*form, "Text2")->Text().isEmpty());
    EXPECT_TRUE(image(*form, "imgBtn")->isEnabled());
    EXPECT_FALSE(hourglassShown());
}

// vessaro-cli --columns reads a tab as the start of a column; the window never
// does: the line goes to the service whole, as it always did.
TEST_F(Form1Test, ATabInALineIsPartOfItsLongUrl)
{
    TestHttpServer server(TestHttpServer::shorteningService());
    auto form = makeForm(server.hostAndPort());
    showAndWait(*form);
    const QString line = u"http://a.test/x\tsale\t2027-01-31T12:00:00Z\t3"_s;
    box(*form, "Text1")->setText(line + u"\r\nhttp://a.test/y"_s);
    QSignalSpy finished(form.get(), &Form1::conversionFinished);
    QTest::mouseClick(image(*form, "imgBtn"), Qt::LeftButton);
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(box(*form, "Text2")->Text(), u"http://t.test/1\r\nhttp://t.test/2"_s);
    const auto targets = server.targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(test::queryValue(targets[0], u"url_long"_s), line);
    // The fields after the tabs look like an alias, an expiry and a visit limit. None may turn
    // into a parameter of its own; the whole line, tabs included, is the long URL.
    for (const char *name : { "&alias=", "&expires=", "&max_visits=" })
        EXPECT_EQ(targets[0].find(name), std::string::npos) << targets[0];
}

TEST_F(Form1Test, FailedConversionTellsTheErrorAndKeepsTheInput)
{
    const test::RefusingPort closed;
    auto form = makeForm(u"127.0.0.1:%1"_s.arg(closed.port()));
    showAndWait(*form);
    box(*form, "Text1")->setText(u"http://a.test/1\r\nhttp://a.test/2"_s);
    box(*form, "Text2")->setText(u"previous result"_s);
    QSignalSpy finished(form.get(), &Form1::conversionFinished);

    QTest::mouseClick(image(*form, "imgBtn"), Qt::LeftButton);
    QMessageBox *message = nullptr;
    // The lambda stores what it finds in message while it polls, so the pointer is set as soon as
    // the wait succeeds. The box must be a child of the form and bear this object name to be
    // found.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (message = form->findChild<QMessageBox *>(u"errorMessage"_s)) != nullptr; }, 10000));
    EXPECT_TRUE(message->text().contains(u"错误 7："_s)) << message->text().toStdString();
    EXPECT_FALSE(hourglassShown()) << "the message is answered with a normal pointer";
    EXPECT_FALSE(image(*form, "imgBtn")->isEnabled()) << "no new conversion while the message is up";

    message->button(QMessageBox::Ok)->click();
    // The click may end the conversion before it returns or leave that to the event loop. The
    // spy's count is read first, since wait() would miss a signal that has already come.
    ASSERT_TRUE(finished.size() == 1 || finished.wait(5000));
    EXPECT_EQ(box(*form, "Text1")->Text(), u"http://a.test/1\r\nhttp://a.test/2"_s);
    EXPECT_TRUE(box(*form, "Text2")->Text().isEmpty())
        << "0 results, as the message says, not the last run's";
    EXPECT_FALSE(box(*form, "Text1")->isReadOnly());
    EXPECT_TRUE(image(*form, "imgBtn")->isEnabled());
    EXPECT_FALSE(hourglassShown());
    EXPECT_EQ(form->windowTitle(), u"Vessaro"_s);
    EXPECT_EQ(endRequests, 0) << "a failed conversion does not end the program";
}

TEST_F(Form1Test, ClosingDuringAConversionGivesUpTheSilentRequest)
{
    TestHttpServer silent([](const std::string &) {
        TestHttpServer::Reply reply;
        reply.behaviour = TestHttpServer::Behaviour::Silent;
        return reply;
    });
    // The form is built by hand because makeForm's two-second stall limit could end the request by
    // itself. With the built-in limit, it is the close that has to end it.
    Form1Options options;
    options.service = ShortUrlService { silent.hostAndPort(), u"0123456789"_s };
    options.endProgram = [this] { ++endRequests; };
    Form1 form(std::move(options)); // the long built-in stall time-out
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QTest::mouseClick(image(form, "imgBtn"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !silent.targets().empty(); }, 5000));

    EXPECT_TRUE(form.close()) << "a close is never refused";
    // The server never answers, so isConverting() can turn false within three seconds only if
    // closing the window abandons the request.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.isConverting(); }, 3000));
    EXPECT_EQ(form.findChild<QMessageBox *>(), nullptr) << "a closed window reports nothing";
}

TEST_F(Form1Test, CloseGlyphEndsTheProgram)
{
    auto form = makeForm();
    showAndWait(*form);
    QTest::mouseClick(image(*form, "imgClose"), Qt::LeftButton);
    EXPECT_EQ(endRequests, 1);
}
