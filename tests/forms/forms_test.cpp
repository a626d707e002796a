/*
 * Checks the form layer piece by piece with real widgets: twip and colour conversion, the text
 * box's line ends, clicks on the picture control, a form's mask, size and place, and the two
 * message helpers. Tests that click or read the native window's size hints first show the window
 * and wait for its exposure. Each test builds its own widgets, so none depends on what another
 * left in them.
 */
#include "application.h"
#include "form.h"
#include "image_control.h"
#include "test_helpers.h"
#include "text_box.h"
#include "twips.h"

#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QFontMetrics>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

using namespace Qt::Literals::StringLiterals;
using namespace vessaro::forms;
using vessaro::test::show;

TEST(Twips, LayoutValuesTurnIntoPixelsAtFifteenTwipsEach)
{
    // Each value is divided by fifteen on its own: 270, 870, 6375 and 1815 twips give 18, 58, 425
    // and 121 pixels.
    EXPECT_EQ((TwipsRect { 270, 870, 6375, 1815 }.toPixels()), QRect(18, 58, 425, 121));
    EXPECT_EQ(toPixels(6915), 461);
    EXPECT_EQ(toPixels(4222), 281); // 281.47
    EXPECT_EQ(toPixels(-6870), -458);
    // Blue sits in the highest byte and red in the lowest, so 0xC00000 is a blue of 192, not a
    // red.
    EXPECT_EQ(colorFromBgr(0xC00000), QColor(0, 0, 192));
    EXPECT_EQ(colorFromBgr(0x0000FF), QColor(255, 0, 0));
}

TEST(TextBox, TextHasCrLfBetweenLinesAndKeepsEveryCharacter)
{
    struct Case
    {
        QString set, read;
    };
    const Case cases[] = {
        { u""_s, u""_s },
        { u"http://a"_s, u"http://a"_s },
        { u"a\r\nb"_s, u"a\r\nb"_s },
        { u"a\r\n\r\nb\r\n"_s, u"a\r\n\r\nb\r\n"_s },
        { u"a\nb"_s, u"a\r\nb"_s }, // the box has lines, not line-end characters
        { u"no\u00A0break  two spaces\ttab"_s, u"no\u00A0break  two spaces\ttab"_s },
        { u"中文网址 http://例子.测试"_s, u"中文网址 http://例子.测试"_s },
    };
    // One box serves all rows, so each setText must also replace what the row before left behind.
    TextBox box;
    for (const Case &c : cases) {
        SCOPED_TRACE(show(c.set));
        box.setText(c.set);
        EXPECT_EQ(show(box.Text()), show(c.read));
    }
}

TEST(TextBox, TypedLinesReadBackWithCrLf)
{
    TextBox box;
    box.show();
    QTest::keyClicks(&box, u"http://a"_s);
    QTest::keyClick(&box, Qt::Key_Return);
    QTest::keyClicks(&box, u"http://b"_s);
    QTest::keyClick(&box, Qt::Key_Return, Qt::ShiftModifier); // a soft break is a line break too
    QTest::keyClicks(&box, u"x"_s);
    EXPECT_EQ(show(box.Text()), show(u"http://a\r\nhttp://b\r\nx"_s));
}

TEST(ImageControl, ClicksOnlyWhileEnabledAndWhenReleasedInside)
{
    QWidget parent;
    auto *image = new ImageControl(&parent);
    image->setGeometry(10, 10, 50, 20);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    QSignalSpy clicks(image, &ImageControl::Click);

    QTest::mouseClick(image, Qt::LeftButton);
    EXPECT_EQ(clicks.size(), 1);
    QTest::mouseClick(image, Qt::RightButton);
    EXPECT_EQ(clicks.size(), 1);
    // Positions are relative to the control, which is 50 wide: x = 5 is inside it and x = 80 is
    // beyond its right edge.
    QTest::mousePress(image, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseRelease(image, Qt::LeftButton, {}, QPoint(80, 5)); // dragged off before release
    EXPECT_EQ(clicks.size(), 1);
    image->setEnabled(false);
    QTest::mouseClick(image, Qt::LeftButton);
    EXPECT_EQ(clicks.size(), 1);
    EXPECT_EQ(image->focusPolicy(), Qt::NoFocus);
}

TEST(Form, ColorKeyCutsExactlyThePureBluePixels)
{
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(QColor(230, 244, 250));
    // The blue block covers x 5 to 14 and y 5 to 9, so (14, 9) is its last pixel and (15, 9) the
    // first one kept beside it.
    for (int y = 5; y < 10; ++y)
        for (int x = 5; x < 15; ++x)
            picture.setPixelColor(x, y, QColor(0, 0, 255));
    picture.setPixelColor(30, 20, QColor(0, 0, 254)); // near blue stays

    Form form;
    form.resize(40, 30);
    form.setPicture(picture);
    EXPECT_TRUE(form.mask().isEmpty()) << "no colour key yet";
    form.setColorKey(QColor(0, 0, 255));
    const QRegion mask = form.mask();
    EXPECT_FALSE(mask.contains(QPoint(5, 5)));
    EXPECT_FALSE(mask.contains(QPoint(14, 9)));
    EXPECT_TRUE(mask.contains(QPoint(15, 9)));
    EXPECT_TRUE(mask.contains(QPoint(30, 20)));
    // The hole lies inside the picture, so the outer bounds of the mask still span the full
    // window.
    EXPECT_EQ(mask.boundingRect(), QRect(0, 0, 40, 30));

    Form plain;
    plain.resize(40, 30);
    QImage noBlue(40, 30, QImage::Format_RGB32);
    noBlue.fill(QColor(230, 244, 250));
    plain.setPicture(noBlue);
    plain.setColorKey(QColor(0, 0, 255));
    // An empty region from mask() means in Qt that no mask is set, not that everything is hidden.
    EXPECT_TRUE(plain.mask().isEmpty()) << "nothing to cut: the whole window stays";
}

TEST(Form, SizeAndPlaceAreInTwips)
{
    Form form;
    form.setWidth(6915);
    form.setHeight(5940);
    EXPECT_EQ(form.size(), QSize(461, 396));
    EXPECT_EQ(form.Width(), 6915);
    EXPECT_EQ(form.Height(), 5940);
    form.Move(1500, -6870);
    EXPECT_EQ(form.pos(), QPoint(100, -458));
    EXPECT_TRUE(form.windowFlags() & Qt::FramelessWindowHint);
}

TEST(Form, NoWindowManagerCanResizeIt)
{
    Form form;
    form.setWidth(6915);
    form.setHeight(5940);
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // The size hints that the window manager reads: minimum = maximum.
    const QWindow *window = form.windowHandle();
    // windowHandle() is null until the native window exists, so the form is shown first.
    ASSERT_TRUE(window);
    EXPECT_EQ(window->minimumSize(), QSize(461, 396));
    EXPECT_EQ(window->maximumSize(), QSize(461, 396));
    form.resize(600, 500);
    EXPECT_EQ(form.size(), QSize(461, 396)) << "a resize from outside is refused";
    form.setWidth(3000);
    // 3000 / 15 = 200: setWidth has to move the fixed limits along with the size, or the old
    // minimum of 461 would hold the width.
    EXPECT_EQ(form.size(), QSize(200, 396)) << "the program itself still sizes it";
    EXPECT_EQ(window->maximumSize(), QSize(200, 396));

    // A size set with plain resize before Show is the one that gets fixed.
    Form resized;
    resized.resize(40, 30);
    resized.Show();
    EXPECT_EQ(resized.minimumSize(), QSize(40, 30));
    EXPECT_EQ(resized.maximumSize(), QSize(40, 30));
}

TEST(ErrorMessage, TellsTheNumberAndDescriptionUnderItsHeading)
{
    std::unique_ptr<QMessageBox> box(errorMessageBox(
        nullptr, u"转换失败。"_s, vessaro::Error(28, u"Operation timed out after 30000 ms"_s)));
    EXPECT_EQ(box->text(), u"转换失败。\n\n错误 28：Operation timed out after 30000 ms"_s);
    EXPECT_EQ(box->textFormat(), Qt::PlainText) << "a description may hold a service's markup";
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->windowTitle(), u"Vessaro"_s);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
}

// Runs of text wider than the limit get a zero-width space where they may
// break; nothing else changes.
TEST(MessageBox, OnlyRunsTooWideGetABreakHint)
{
    const QFontMetrics metrics(QApplication::font());
    // The limit is ten x wide, so 25 of them split as 10, 10 and 5, which takes two hints.
    const int limit = metrics.horizontalAdvance(u"xxxxxxxxxx"_s);
    struct Row
    {
        QString text;
        // -1 leaves the count unchecked, as the width of an emoji depends on the font found.
        qsizetype hints;
    };
    const Row rows[] = {
        { u"第 3 行（HTTP 404: Not Found）"_s, 0 }, { u"short words only, each well within the limit"_s, 0 },
        { QString(25, u'x'), 2 }, { u"a "_s + QString(25, u'x') + u" b"_s, 2 },
        { QString(12, QChar(0x1F600)).prepend(u'x'), -1 }, // emoji: surrogate pairs stay whole
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text.toStdString());
        const QString broken = breakableText(row.text, metrics, limit);
        EXPECT_EQ(QString(broken).remove(QChar(0x200B)), row.text);
        if (row.hints >= 0) {
            EXPECT_EQ(broken.count(QChar(0x200B)), row.hints);
        }
        // Starts at 1 because it looks one character back: a hint straight after a high surrogate
        // would split the pair.
        for (qsizetype i = 1; i < broken.size(); ++i) {
            if (broken[i] == QChar(0x200B)) {
                EXPECT_FALSE(broken[i - 1].isHighSurrogate());
            }
        }
    }
}
