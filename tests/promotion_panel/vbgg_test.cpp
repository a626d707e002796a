// The promotion panel on a real X server, in a window that stands in for the
// main window behind it. Every page the panel opens is recorded, never shown.
#include "images.h"
#include "label.h"
#include "panel_build_settings.h"
#include "qt_printers.h"
#include "twips.h"
#include "vbgg.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

#include <ostream>
#include <stdexcept>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using vessaro::forms::Label;

namespace {

// Colours are numbers with blue in the high byte and red in the low one: 0xC00000 is drawn as RGB
// (0, 0, 192) and 0x0000FF as (255, 0, 0).
constexpr quint32 DarkBlue = 0xC00000;
constexpr quint32 Red = 0x0000FF;

// Where the panel lies in the window behind it, and the instance's size.
const QPoint PanelPosition(16, 30);
// At 15 units to a pixel this is 297 by 57. The panel's own surface is 290 by 50, so the instance
// has a margin of 7 pixels at the right and at the bottom, which the hover and drawing tests
// visit.
const QSize InstanceSize(vessaro::forms::toPixels(4455), vessaro::forms::toPixels(855));

// The pages are written out as they must come out of a build with the
// default settings, not rebuilt the way the panel builds them.
bool builtWithDefaultSettings()
{
    using namespace vessaro::build::panel;
    // Compares the text and not the pointers. One setting that differs is enough to make the
    // result false, and the tests that spell out pages are then skipped.
    const auto is = [](const char16_t *setting, QStringView value) { return QStringView(setting) == value; };
    return is(GuideHost, u"guide.example.com") && is(PlatformHost, u"www.example.com")
        && is(RankingHost, u"top.example.com") && is(SearchHost, u"search.example.com")
        && is(ShopDirHost, u"shops.example.net") && is(ChannelPid, u"mm_10000001_0_0")
        && is(RankingPid, u"mm_10000002_0_0") && is(ShopDirPid, u"mm_10000003_0_0")
        && is(SearchPid, u"mm_10000004_0_0") && is(GuideOid, u"100001") && is(GuideGsid, u"200001");
}

// The keyword must arrive percent-encoded: it is put into the path as it stands.
QString guideSearch(const QString &encodedKeyword)
{
    return u"http://guide.example.com/search-"_s + encodedKeyword + u".html?oid=100001&gsid=200001"_s;
}

QString platformSearch(const QString &encodedKeyword)
{
    // The tail is fixed text, already encoded: %2C is a comma, %5B and %5D are square brackets and
    // %3B is a semicolon. With q in front it makes seven keys, the number KeywordTest counts.
    return u"http://search.example.com/search?q="_s + encodedKeyword
        + u"&cat=0&pid=mm_10000004_0_0&mode=23&commend=1%2C2"
          u"&other_filter=tk_rate%5B500%2C%5D%3Btk_total_sales%5B1%2C%5D&fs=1"_s;
}

// Test rows print as their names.
template <typename Row>
requires requires(const Row &row)
{
    // Limits the function below to types with a name. Without this it would be a candidate for
    // other types of this namespace too, such as the enum of places.
    row.name;
}
void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

QStringList searchPages(const QString &encodedKeyword)
{
    // The order matters: lists are compared item by item, so the guide page has to be opened
    // before the platform page.
    return { guideSearch(encodedKeyword), platformSearch(encodedKeyword) };
}

// The window behind the panel: counts the mouse events that get through.
class Backdrop : public QWidget
{
public:
    // Without tracking, Qt sends moves only while a button is held, and a plain move that slipped
    // through the panel would go uncounted.
    Backdrop() { setMouseTracking(true); }

    int moves = 0;
    int presses = 0;

protected:
    void mouseMoveEvent(QMouseEvent *) override { ++moves; }
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

// Puts the panel between two line edits in a window and records the pages it asks for. The widgets
// belong to the backdrop, which deletes them; the pointers here only refer to them.
class PanelTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Keep the real pointer away from the window: only the test's own
        // events may reach it.
        QCursor::setPos(1270, 1010);

        // Created before the panel, as the other edit is created after it: Qt's default tab order
        // follows creation, so the focus test can tab into the panel and out again. Both lie at y
        // 100, below the panel's end at 87.
        before = new QLineEdit(&backdrop);
        before->setGeometry(16, 100, 120, 22);
        // The page is recorded before the hook runs, so a hook that throws still leaves it in the
        // list. An empty std::function would itself throw when called, hence the test before it.
        // Pages are kept in encoded form, so they compare character by character.
        panel = new vessaro::vbgg(&backdrop, [this](const QUrl &url) {
            opened << QString::fromLatin1(url.toEncoded());
            if (whileOpening)
                whileOpening();
        });
        panel->setGeometry(QRect(PanelPosition, InstanceSize));
        after = new QLineEdit(&backdrop);
        after->setGeometry(160, 100, 120, 22);

        backdrop.setGeometry(0, 0, 340, 130);
        backdrop.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop));
        // Qt drops a move to where the pointer already is, and the last test
        // may have left it anywhere: start each test from the same corner,
        // which no test moves to.
        QTest::mouseMove(window(), { 1, 1 });
        // The move to the corner lies outside the panel and has just been counted by the backdrop,
        // so the count starts again from zero.
        backdrop.moves = 0;

        text1 = panel->findChild<QLineEdit *>(u"Text1"_s);
        label2 = panel->findChild<Label *>(u"Label2"_s);
        // Collected by name, so links[i] is the link with index i although the panel creates them
        // in the opposite order.
        for (int i = 0; i < 5; ++i)
            links.push_back(panel->findChild<Label *>(u"Label1_"_s + QString::number(i)));
        // A fatal failure in SetUp() keeps the test body from running, so the tests use these
        // pointers without checking them again.
        ASSERT_TRUE(text1 && label2);
        for (Label *link : links)
            ASSERT_TRUE(link);
    }

    // Mouse events are given to the window and not to a widget, so Qt picks the widget under the
    // pointer itself and sends the enter and leave events that go with it.
    QWindow *window() { return backdrop.windowHandle(); }
    QPoint inWindow(QPoint inPanel) const { return PanelPosition + inPanel; }
    // Goes through mapTo(), so it holds for a widget at any depth; the overload above takes a
    // point in the panel and adds the panel's place.
    QPoint inWindow(const QWidget *widget, QPoint local) const { return widget->mapTo(&backdrop, local); }
    QPoint centreOf(const QWidget *widget) const { return inWindow(widget, widget->rect().center()); }

    // The link colours as drawn: R red, . dark blue, ? anything else.
    std::string linkColours() const
    {
        // One character for each link in index order, so "..R.." means that only Label1_2 is red.
        // The question mark makes a third colour show up in a failed comparison.
        std::string colours;
        for (const Label *link : links) {
            const QColor drawn = link->palette().color(QPalette::WindowText);
            colours += drawn == QColor(255, 0, 0) ? 'R' : drawn == QColor(0, 0, 192) ? '.' : '?';
        }
        return colours;
    }

    // Sends a key press alone, with no release, and can mark it as a repeat: that is what a key
    // held down looks like.
    void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers, const QString &text, bool autoRepeat)
    {
        QKeyEvent press(QEvent::KeyPress, key, modifiers, text, autoRepeat);
        QApplication::sendEvent(text1, &press);
    }

    Backdrop backdrop;
    vessaro::vbgg *panel = nullptr;
    QLineEdit *before = nullptr;
    QLineEdit *after = nullptr;
    QLineEdit *text1 = nullptr;
    Label *label2 = nullptr;
    std::vector<Label *> links;
    QStringList opened;
    // Runs inside the opener, after the page is recorded. Tests use it to change the text or to
    // throw in the middle of a search.
    std::function<void()> whileOpening;
};

// Links --------------------------------------------------------------------

struct LinkRow
{
    const char *name;
    int index;
    QString caption;
    QString url;
};

std::vector<LinkRow> linkRows()
{
    // The third page carries from and pid twice, and the fourth has no slash between host and
    // query. The pages are compared as text, so tidying either up in the panel would fail here.
    return {
        { "Label1_0", 0, u"淘宝特卖"_s,
            u"http://www.example.com/go/chn/tbk_channel/channelcode.php?pid=mm_10000001_0_0&eventid=101329"_s },
        { "Label1_1", 1, u"商城导航"_s, u"http://guide.example.com/navigate.html?e="_s },
        { "Label1_2", 2, u"淘宝排行"_s,
            u"http://top.example.com/redirect.php?cat=1267615521_ZB_ZGZB&from=taoke1&pid=mm_10000002_0_0"
            u"&unid=&mode=0&refpos=&stat_ref=tops8_module&show=sell&goodsFilter=all&from=taoke"
            u"&pid=mm_10000002_0_0"_s },
        { "Label1_3", 3, u"皇冠店铺"_s, u"http://shops.example.net?pid=mm_10000003_0_0&eventid=102167"_s },
        { "Label1_4", 4, u"实惠抢购"_s, u"http://guide.example.com/specials.html?e=&logo=1"_s },
    };
}

// Tests that compare the pages opened with pages written out.
class PageTest : public PanelTest
{
protected:
    // Skipping returns before the window is built, and the test body is not run, so the widget
    // pointers stay null without being used.
    void SetUp() override
    {
        if (!builtWithDefaultSettings())
            GTEST_SKIP() << "built with other shopping sites or ids than the defaults";
        PanelTest::SetUp();
    }
};

// The base already brings testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second copy of Test.
class LinkTest : public PageTest, public testing::WithParamInterface<LinkRow>
{
};

TEST_P(LinkTest, ClickOpensItsPageExactly)
{
    const LinkRow &row = GetParam();
    Label *link = links.at(std::size_t(row.index));
    EXPECT_EQ(link->text(), row.caption);

    // Near the middle of a label of 49 by 17 pixels. The second click below goes to its last
    // pixel, (48, 16), and must work as well, since the whole rectangle is the link.
    QTest::mouseClick(window(), Qt::LeftButton, {}, inWindow(link, { 24, 8 }));
    EXPECT_EQ(opened, QStringList { row.url });

    // Beside the text, in the label's last pixel column and row.
    QTest::mouseClick(window(), Qt::LeftButton, {}, inWindow(link, { 48, 16 }));
    EXPECT_EQ(opened, (QStringList { row.url, row.url }));
}

// The row's name becomes the end of the test's name, so a failure says which link it was. It must
// be unique within the suite and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EachIndex, LinkTest, testing::ValuesIn(linkRows()),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PanelTest, PressOnLinkReleasedElsewhereOpensNothing)
{
    // The press holds the mouse for links[2], so the release over links[3] still belongs to the
    // first one, outside its rectangle. Neither of the two may open its page. No page text is
    // compared, so this runs with any settings.
    QTest::mousePress(window(), Qt::LeftButton, {}, centreOf(links[2]));
    QTest::mouseMove(window(), centreOf(links[3]));
    QTest::mouseRelease(window(), Qt::LeftButton, {}, centreOf(links[3]));
    EXPECT_TRUE(opened.isEmpty());
}

// Search -------------------------------------------------------------------

struct TriggerRow
{
    const char *name;
    // A plain function pointer: the lambdas below capture nothing, so whatever a trigger needs is
    // passed in.
    void (*start)(QWindow *window, QLineEdit *text1, QPoint label2Centre);
};

class SearchTriggerTest : public PageTest, public testing::WithParamInterface<TriggerRow>
{
};

TEST_P(SearchTriggerTest, OpensGuidePageThenPlatformPage)
{
    GetParam().start(window(), text1, centreOf(label2));
    // The bytes are the UTF-8 form of the text that Text1 starts with, three for each of its two
    // characters. Equality with one pair of pages also means that a double click searches once and
    // not twice.
    EXPECT_EQ(opened, searchPages(u"%E5%87%8F%E8%82%A5"_s));
    // A double click in a text box selects, and Return may not add to it: the keyword has to be
    // the same afterwards.
    EXPECT_EQ(text1->text(), u"减肥"_s);
}

INSTANTIATE_TEST_SUITE_P(AllTriggers, SearchTriggerTest,
    testing::Values(TriggerRow { "ClickOnLabel2",
                        [](QWindow *window, QLineEdit *, QPoint label2Centre) {
                            QTest::mouseClick(window, Qt::LeftButton, {}, label2Centre);
                        } },
        TriggerRow { "DoubleClickInText1",
            [](QWindow *window, QLineEdit *text1, QPoint) {
                // The position is mapped to the window, because the event is sent there and not to
                // the text box.
                QTest::mouseDClick(
                    window, Qt::LeftButton, {}, text1->mapTo(text1->window(), text1->rect().center()));
            } },
        TriggerRow { "EnterInText1",
            [](QWindow *, QLineEdit *text1, QPoint) { QTest::keyClick(text1, Qt::Key_Return); } }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PageTest, SearchReadsTheKeywordAnewForEachPage)
{
    text1->setText(u"first"_s);
    // Changes the keyword while the first page is being opened. A search that read it once at the
    // start would ask for "first" on both pages.
    whileOpening = [this] { text1->setText(u"second"_s); };
    QTest::keyClick(text1, Qt::Key_Return);
    EXPECT_EQ(opened, (QStringList { guideSearch(u"first"_s), platformSearch(u"second"_s) }));
}

TEST_F(PageTest, FailingOpenerNeitherStopsTheSearchNorEscapes)
{
    // Thrown out of the opener after the page is recorded. An exception must not pass through Qt's
    // event handling, so the panel has to catch it and go on to the second page.
    whileOpening = [] { throw std::runtime_error("no browser"); };
    // Capturing begins before the key and ends with the call that returns the text; GoogleTest
    // allows one capture at a time.
    testing::internal::CaptureStderr();
    QTest::keyClick(text1, Qt::Key_Return);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened, searchPages(u"%E5%87%8F%E8%82%A5"_s));
    // Standard error says which page failed, and why.
    for (const QString &page : opened) {
        const std::string line = "the page " + page.toStdString() + " could not be opened: no browser\n";
        EXPECT_NE(said.find(line), std::string::npos) << said;
    }

    opened.clear();
    // An int is no std::exception and has no message, so this takes the other way through the
    // error handling and ends in "unknown error". The list was cleared first, so the count below
    // is that of the click alone.
    whileOpening = [] { throw 42; };
    testing::internal::CaptureStderr();
    QTest::mouseClick(window(), Qt::LeftButton, {}, centreOf(links[1]));
    const std::string saidAfterClick = testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened.size(), 1);
    EXPECT_NE(saidAfterClick.find(
                  "the page http://guide.example.com/navigate.html?e= could not be opened: unknown error\n"),
        std::string::npos)
        << saidAfterClick;
}

struct KeywordRow
{
    const char *name;
    QString keyword;
    QString encoded;
};

class KeywordTest : public PageTest, public testing::WithParamInterface<KeywordRow>
{
};

// The keyword goes into both pages percent-encoded as UTF-8, and whatever it
// holds, it names the same pages: it never becomes part of the path, another
// key or a fragment.
TEST_P(KeywordTest, GoesIntoBothPagesEncoded)
{
    const KeywordRow &row = GetParam();
    text1->setText(row.keyword);
    QTest::keyClick(text1, Qt::Key_Return);
    // Asserted, because the lines below index both pages.
    ASSERT_EQ(opened, searchPages(row.encoded));

    const QUrl guide(opened[0], QUrl::StrictMode);
    // Decoded again, the path must give back the keyword unchanged. For "../a/b" the slashes
    // travel as %2F, so they do not divide the path and the dots do not climb out of it.
    EXPECT_EQ(guide.path(QUrl::FullyDecoded), u"/search-"_s % row.keyword % u".html");
    // These two are oid and gsid; a keyword that broke out into the query would add to them.
    EXPECT_EQ(QUrlQuery(guide).queryItems().size(), 2);
    EXPECT_FALSE(guide.hasFragment());

    const QUrl platform(opened[1], QUrl::StrictMode);
    const QUrlQuery query(platform);
    EXPECT_EQ(platform.path(), u"/search"_s);
    EXPECT_EQ(query.queryItemValue(u"q"_s, QUrl::FullyDecoded), row.keyword);
    // With "q&pid=x" left unencoded, q would end after its first letter and a second pid would
    // make eight keys.
    EXPECT_EQ(query.queryItems().size(), 7);
    EXPECT_EQ(query.queryItemValue(u"pid"_s), u"mm_10000004_0_0"_s);
    EXPECT_FALSE(platform.hasFragment());
}

// A plus sign has to become %2B, since many servers read a bare plus in a query as a space, and a
// percent sign becomes %25 so that it does not start an escape. A space is written %20 in both
// pages, also at either end, where it must not be trimmed.
INSTANTIATE_TEST_SUITE_P(Keywords, KeywordTest,
    testing::Values(KeywordRow { "Empty", u""_s, u""_s }, KeywordRow { "Plain", u"shoes"_s, u"shoes"_s },
        KeywordRow { "Spaces", u" a b "_s, u"%20a%20b%20"_s },
        KeywordRow { "Ampersand", u"q&pid=x"_s, u"q%26pid%3Dx"_s },
        KeywordRow { "NumberSign", u"C#"_s, u"C%23"_s }, KeywordRow { "QuestionMark", u"a?b"_s, u"a%3Fb"_s },
        KeywordRow { "Slash", u"../a/b"_s, u"..%2Fa%2Fb"_s },
        KeywordRow { "PercentAndPlus", u"50%+1"_s, u"50%25%2B1"_s },
        KeywordRow { "Chinese", u"连衣裙 夏"_s, u"%E8%BF%9E%E8%A1%A3%E8%A3%99%20%E5%A4%8F"_s },
        KeywordRow { "ChineseWithAmpersand", u"女装&男装"_s, u"%E5%A5%B3%E8%A3%85%26%E7%94%B7%E8%A3%85"_s }),
    [](const auto &info) { return std::string(info.param.name); });

// Keys ---------------------------------------------------------------------

struct EnterRow
{
    const char *name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};

class EnterTest : public PageTest, public testing::WithParamInterface<EnterRow>
{
};

TEST_P(EnterTest, SearchesAndLeavesTheKeyToTheTextBox)
{
    const EnterRow &row = GetParam();
    // Counts the text box's own signal: the panel acts on the key but must pass it on, or this
    // would stay at zero.
    QSignalSpy returnPressed(text1, &QLineEdit::returnPressed);
    QTest::keyClick(text1, row.key, row.modifiers);
    EXPECT_EQ(opened, searchPages(u"%E5%87%8F%E8%82%A5"_s));
    EXPECT_EQ(returnPressed.count(), 1);
}

TEST_P(EnterTest, SearchesOnEveryRepeatedKeyDown)
{
    const EnterRow &row = GetParam();
    // One first press and two repeats, with no release between them. Each starts a full search, so
    // six pages are opened in three pairs.
    pressKey(row.key, row.modifiers, u"\r"_s, false);
    pressKey(row.key, row.modifiers, u"\r"_s, true);
    pressKey(row.key, row.modifiers, u"\r"_s, true);
    const QStringList once = searchPages(u"%E5%87%8F%E8%82%A5"_s);
    EXPECT_EQ(opened, once + once + once);
}

// The keypad has a key code of its own, Key_Enter, so both codes need to be handled. The modifiers
// are there to show that none of them stops the search.
INSTANTIATE_TEST_SUITE_P(EnterKeys, EnterTest,
    testing::Values(EnterRow { "Return", Qt::Key_Return, Qt::NoModifier },
        EnterRow { "ShiftReturn", Qt::Key_Return, Qt::ShiftModifier },
        EnterRow { "CtrlReturn", Qt::Key_Return, Qt::ControlModifier },
        EnterRow { "AltReturn", Qt::Key_Return, Qt::AltModifier },
        EnterRow {
            "CtrlAltShiftReturn", Qt::Key_Return, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier },
        EnterRow { "KeypadEnter", Qt::Key_Enter, Qt::KeypadModifier },
        EnterRow { "ShiftKeypadEnter", Qt::Key_Enter, Qt::KeypadModifier | Qt::ShiftModifier }),
    [](const auto &info) { return std::string(info.param.name); });

class OtherKeyTest : public PanelTest, public testing::WithParamInterface<EnterRow>
{
};

TEST_P(OtherKeyTest, OpensNothing)
{
    const EnterRow &row = GetParam();
    QTest::keyClick(text1, row.key, row.modifiers);
    EXPECT_TRUE(opened.isEmpty());
}

// Ctrl+M and Ctrl+J stand for carriage return and line feed as control characters, so a check on
// the typed character instead of the key would take them for Enter.
INSTANTIATE_TEST_SUITE_P(OtherKeys, OtherKeyTest,
    testing::Values(EnterRow { "Letter", Qt::Key_A, Qt::NoModifier },
        EnterRow { "Space", Qt::Key_Space, Qt::NoModifier },
        EnterRow { "CtrlM", Qt::Key_M, Qt::ControlModifier },
        EnterRow { "CtrlJ", Qt::Key_J, Qt::ControlModifier },
        EnterRow { "Escape", Qt::Key_Escape, Qt::NoModifier },
        EnterRow { "Backspace", Qt::Key_Backspace, Qt::NoModifier },
        EnterRow { "Delete", Qt::Key_Delete, Qt::NoModifier },
        EnterRow { "Down", Qt::Key_Down, Qt::NoModifier }, EnterRow { "F1", Qt::Key_F1, Qt::NoModifier },
        EnterRow { "Tab", Qt::Key_Tab, Qt::NoModifier }),
    [](const auto &info) { return std::string(info.param.name); });

// Hover --------------------------------------------------------------------

// Places under the pointer, in the panel's pixels as laid out.
enum class Spot {
    // The five links must come first and in this order: spotInPanel() uses their values 0 to 4 to
    // work out the position.
    Link0,
    Link1,
    Link2,
    Link3,
    Link4,
    Link4BesideText, // the label's last pixel column and row
    GapAfterLink0,
    StripBetweenRows,
    RowBelowLinks,
    InstanceRightMargin,
    InstanceBottomMargin,
    OverLabel2,
    OverText1,
    OutsidePanel,
};

QPoint spotInPanel(Spot spot)
{
    switch (spot) {
    case Spot::Link0:
    case Spot::Link1:
    case Spot::Link2:
    case Spot::Link3:
    case Spot::Link4:
        // The links are 56 pixels apart and the first starts at 8, so its middle is at 32. Link3
        // gives 32 + 168 = 200, which is 24 into the label that starts at 176.
        return { 32 + 56 * int(spot), 40 };
    case Spot::Link4BesideText:
        // The label starts at (232, 32) and is 49 by 17, so its last pixel is at 232 + 48 and 32 +
        // 16.
        return { 280, 48 };
    case Spot::GapAfterLink0:
        // Label1_0 ends at 56 and Label1_1 starts at 64, so 60 is on bare panel.
        return { 60, 40 };
    case Spot::StripBetweenRows:
        // The upper row of controls ends at y 25 and the links start at 32.
        return { 100, 29 };
    case Spot::RowBelowLinks:
        // The links end at y 48, so this is the first row below them and the last one of the
        // 50-pixel surface.
        return { 100, 49 };
    case Spot::InstanceRightMargin:
        // Right of the 290-pixel surface but still within the instance's 297; the bottom margin
        // below works the same way with 54 between 50 and 57.
        return { 293, 20 };
    case Spot::InstanceBottomMargin:
        return { 150, 54 };
    case Spot::OverLabel2:
        return { 228, 16 };
    case Spot::OverText1:
        return { 88, 16 };
    case Spot::OutsidePanel:
        // With the panel at (16, 30) this is (8, 22) in the window: off the panel but still on the
        // backdrop, which counts the move.
        return { -8, -8 };
    }
    return {};
}

struct HoverRow
{
    const char *name;
    std::vector<Spot> path;
    const char *colours; // after the path, links 0 to 4: R red, . dark blue
};

class HoverTest : public PanelTest, public testing::WithParamInterface<HoverRow>
{
};

TEST_P(HoverTest, LinkColoursFollowThePointer)
{
    const HoverRow &row = GetParam();
    // Known to be all dark blue at the start, so any red at the end comes from the path.
    ASSERT_EQ(linkColours(), ".....");
    int outside = 0;
    for (Spot spot : row.path) {
        QTest::mouseMove(window(), inWindow(spotInPanel(spot)));
        // Counts the steps that the backdrop ought to see, for the comparison at the end.
        outside += spot == Spot::OutsidePanel ? 1 : 0;
    }
    EXPECT_EQ(linkColours(), row.colours);
    // Moves over the panel never reach the window behind it.
    EXPECT_EQ(backdrop.moves, outside);
}

using enum Spot;

// A link turns red on entry and does not turn back by itself: it waits for a move over the panel's
// background. So Link0, gap, Link1 goes from "R...." to "....." to ".R...", while moving from link
// to link leaves them all red. A step straight onto the backdrop gives the panel no such move, and
// the red stays until the pointer comes back over its background.
INSTANTIATE_TEST_SUITE_P(Paths, HoverTest,
    testing::Values(HoverRow { "LinkTurnsRed", { Link2 }, "..R.." },
        HoverRow { "WholeRectangleReacts", { Link4BesideText }, "....R" },
        HoverRow { "LinksWithoutBackgroundBetweenStayRed", { Link0, Link1, Link2, Link3, Link4 }, "RRRRR" },
        HoverRow { "LinkBackgroundLink", { Link0, GapAfterLink0, Link1 }, ".R..." },
        HoverRow { "StripBetweenRowsRestoresAll", { Link0, Link3, StripBetweenRows }, "....." },
        HoverRow { "RowBelowLinksRestores", { Link1, RowBelowLinks }, "....." },
        HoverRow { "InstanceRightMarginRestores", { Link4, InstanceRightMargin }, "....." },
        HoverRow { "InstanceBottomMarginRestores", { Link2, InstanceBottomMargin }, "....." },
        HoverRow { "LeftStraightToTheOutsideStaysRed", { Link3, OutsidePanel }, "...R." },
        HoverRow { "BackOverBackgroundAfterLeaving", { Link3, OutsidePanel, InstanceBottomMargin }, "....." },
        HoverRow { "Label2ChangesNothing", { Link2, OverLabel2 }, "..R.." },
        HoverRow { "Text1ChangesNothing", { Link0, OverText1 }, "R...." },
        HoverRow { "Label2AndText1TurnNothingRed", { OverLabel2, OverText1 }, "....." }),
    [](const auto &info) { return std::string(info.param.name); });

// The real pointer this time, so that the X server itself tells the window
// that the pointer has left it, straight from a link.
TEST_F(PanelTest, LinkReturnsToItsColourWhenThePointerLeavesTheWindowFast)
{
    // The server reports the pointer's move some time later, so the colours are polled while the
    // event loop runs.
    QCursor::setPos(backdrop.mapToGlobal(centreOf(links[3])));
    // Not QTRY_: a failed one only returns, and GoogleTest would not know.
    ASSERT_TRUE(QTest::qWaitFor([this] { return linkColours() == "...R."; }, 5000)) << linkColours();

    // Well outside the window and reached in one jump, so no move over the panel's background
    // comes first. The colour can only return because the window was left.
    QCursor::setPos(backdrop.mapToGlobal(QPoint(backdrop.width() + 100, backdrop.height() + 100)));
    EXPECT_TRUE(QTest::qWaitFor([this] { return linkColours() == "....."; }, 5000)) << linkColours();
}

TEST_F(PanelTest, PressAndDragOverThePanelStayInIt)
{
    // The back button is included because controls may ignore a button they have no use for, and
    // an ignored event goes up to the parent, where the backdrop would count it.
    for (Qt::MouseButton button : { Qt::LeftButton, Qt::BackButton }) {
        for (Spot spot : { StripBetweenRows, OverText1, OverLabel2, Link1, InstanceBottomMargin }) {
            SCOPED_TRACE(int(spot));
            const QPoint from = inWindow(spotInPanel(spot));
            QTest::mousePress(window(), button, {}, from);
            // One pixel is enough for a move with the button held and stays on the same control.
            QTest::mouseMove(window(), from + QPoint(1, 0));
            QTest::mouseRelease(window(), button, {}, from + QPoint(1, 0));
        }
    }
    EXPECT_EQ(backdrop.presses, 0);
    EXPECT_EQ(backdrop.moves, 0);
}

// Layout -------------------------------------------------------------------

struct GeometryRow
{
    const char *name;
    QRect pixels;
    QString caption;
};

class GeometryTest : public PanelTest, public testing::WithParamInterface<GeometryRow>
{
};

TEST_P(GeometryTest, StandsWhereLaidOut)
{
    const GeometryRow &row = GetParam();
    // Looked up by name alone, since the rows mix labels and the text box; the cast below then
    // tells which one it is and where its text comes from.
    const auto *control = panel->findChild<QWidget *>(QString::fromLatin1(row.name));
    ASSERT_TRUE(control);
    EXPECT_EQ(control->geometry(), row.pixels);
    if (const auto *label = qobject_cast<const QLabel *>(control))
        EXPECT_EQ(label->text(), row.caption);
    else
        EXPECT_EQ(qobject_cast<const QLineEdit *>(control)->text(), row.caption);
}

// Positions are in the panel's own pixels. The links are 49 wide with gaps of 7, which gives the
// step of 56 that the hover positions use.
INSTANTIATE_TEST_SUITE_P(Controls, GeometryTest,
    testing::Values(GeometryRow { "Text1", { 8, 8, 161, 18 }, u"减肥"_s },
        GeometryRow { "Label1_4", { 232, 32, 49, 17 }, u"实惠抢购"_s },
        GeometryRow { "Label1_3", { 176, 32, 49, 17 }, u"皇冠店铺"_s },
        GeometryRow { "Label1_2", { 120, 32, 49, 17 }, u"淘宝排行"_s },
        GeometryRow { "Label1_1", { 64, 32, 49, 17 }, u"商城导航"_s },
        GeometryRow { "Label1_0", { 8, 32, 49, 17 }, u"淘宝特卖"_s },
        GeometryRow { "Label2", { 176, 8, 105, 18 }, u"淘宝+更多搜索"_s }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PanelTest, ControlsAreCreatedInLayoutOrder)
{
    QStringList names;
    // The links are created from index 4 down to 0. A change in this order would also change which
    // control lies on top of another where they meet.
    for (const QObject *child : panel->children()) {
        if (child->isWidgetType())
            names << child->objectName();
    }
    EXPECT_EQ(names,
        (QStringList { u"Text1"_s, u"Label1_4"_s, u"Label1_3"_s, u"Label1_2"_s, u"Label1_1"_s, u"Label1_0"_s,
            u"Label2"_s }));
}

TEST_F(PanelTest, SurfaceIsLaidOutSizeAndFillsTheInstance)
{
    // Made without a parent or a given geometry, so it shows the size the panel gives itself. The
    // fixture's panel has been stretched and would not.
    const vessaro::vbgg bare(nullptr, [](const QUrl &) {});
    EXPECT_EQ(bare.size(), QSize(290, 50));

    const QImage drawn = panel->grab().toImage();
    ASSERT_EQ(drawn.size(), InstanceSize);
    const QColor buttonFace = panel->palette().color(QPalette::Button);
    // Bare places and margins must have the same colour, or the edge of the 290 by 50 surface
    // would be visible. The link's empty corner is among them because a link paints its own
    // background.
    for (Spot spot : { GapAfterLink0, StripBetweenRows, RowBelowLinks, InstanceRightMargin,
             InstanceBottomMargin, Link4BesideText }) {
        SCOPED_TRACE(int(spot));
        EXPECT_EQ(drawn.pixelColor(spotInPanel(spot)), buttonFace);
    }
    EXPECT_EQ(drawn.pixelColor(InstanceSize.width() - 1, InstanceSize.height() - 1), buttonFace);
}

bool drawsColour(QWidget *widget, const QColor &colour)
{
    // One pixel of exactly this colour is enough. Smoothed text also has mixed shades at its
    // edges, which neither count nor disturb.
    const QImage drawn = widget->grab().toImage();
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            if (drawn.pixelColor(x, y) == colour)
                return true;
        }
    }
    return false;
}

TEST_F(PanelTest, LinksLook)
{
    for (Label *link : links) {
        SCOPED_TRACE(link->objectName().toStdString());
        // The first check reads the colour number that was set, the second what reaches the
        // screen, so a mix-up of red and blue between the two would be noticed.
        EXPECT_EQ(link->ForeColor(), DarkBlue);
        EXPECT_TRUE(drawsColour(link, QColor(0, 0, 192)));
        // The link fills its own rectangle, in the panel's face colour, so it does not stand out
        // from the panel.
        EXPECT_TRUE(link->autoFillBackground());
        EXPECT_EQ(link->palette().color(QPalette::Window), panel->palette().color(QPalette::Button));
        EXPECT_EQ(link->frameShape(), QFrame::NoFrame);
        EXPECT_EQ(link->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
        EXPECT_FALSE(link->wordWrap());

        const QFont font = link->font();
        // The font holds the family that was asked for, and QFontInfo the one that the system
        // found for it. Where that family is not installed, the replacement must still cover
        // Simplified Chinese.
        const QFontInfo resolved(font);
        EXPECT_EQ(font.family(), u"宋体"_s);
        EXPECT_TRUE(
            QFontDatabase::writingSystems(resolved.family()).contains(QFontDatabase::SimplifiedChinese))
            << resolved.family().toStdString();
        // A caption has four full-width characters, which at 12 pixels each take 48 of the 49
        // available. A larger size would be cut off.
        EXPECT_EQ(resolved.pixelSize(), 12);
        EXPECT_EQ(font.weight(), QFont::Normal);
        EXPECT_TRUE(font.underline());
        EXPECT_FALSE(font.italic());
        EXPECT_FALSE(font.strikeOut());
        // No automatic sizing: the caption has to fit the laid-out width.
        EXPECT_LE(QFontMetrics(font).horizontalAdvance(link->text()), link->width());
        EXPECT_EQ(link->size(), QSize(49, 17));
    }
}

TEST_F(PanelTest, HoveredLinkIsDrawnRed)
{
    QTest::mouseMove(window(), centreOf(links[3]));
    EXPECT_EQ(links[3]->ForeColor(), Red);
    EXPECT_TRUE(drawsColour(links[3], QColor(255, 0, 0)));
    // No pixel may stay dark blue, so the underline has to change together with the text.
    EXPECT_FALSE(drawsColour(links[3], QColor(0, 0, 192)));
}

TEST_F(PanelTest, SearchLabelLooksLikeAButton)
{
    EXPECT_EQ(label2->ForeColor(), 0x000000u);
    // Blue is in the high byte here too: 0xFFC0C0 is the RGB (192, 192, 255) that the drawn pixel
    // is compared with below.
    EXPECT_EQ(label2->BackColor(), 0xFFC0C0u);
    EXPECT_EQ(label2->borderStyle(), Label::FixedSingle);
    EXPECT_EQ(label2->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);

    const QImage drawn = label2->grab().toImage();
    // Two opposite corners are black, so the border of one pixel runs round the whole label.
    EXPECT_EQ(drawn.pixelColor(0, 0), QColor(0, 0, 0));
    EXPECT_EQ(drawn.pixelColor(drawn.width() - 1, drawn.height() - 1), QColor(0, 0, 0));
    // Just inside the border at the lower left, where the centred text does not reach, so the
    // pixel shows the plain background.
    EXPECT_EQ(drawn.pixelColor(2, drawn.height() - 2), QColor(192, 192, 255));

    const QFont font = label2->font();
    const QFontInfo resolved(font);
    EXPECT_EQ(font.family(), u"宋体"_s);
    EXPECT_TRUE(QFontDatabase::writingSystems(resolved.family()).contains(QFontDatabase::SimplifiedChinese))
        << resolved.family().toStdString();
    EXPECT_EQ(resolved.pixelSize(), 14);
    EXPECT_EQ(font.weight(), QFont::Normal);
    EXPECT_FALSE(font.underline());
    // Measured against the contents rectangle, which leaves out the border: the text has less room
    // than the 105 pixels of the label.
    EXPECT_LE(QFontMetrics(font).horizontalAdvance(label2->text()), label2->contentsRect().width());
}

TEST_F(PanelTest, EveryLabelShowsTheHandCursor)
{
    const QCursor &hand = vessaro::resources::handCursor();
    // A copy, so that adding the search label leaves the fixture's list at its five links.
    std::vector<Label *> labels = links;
    labels.push_back(label2);
    for (const Label *label : labels) {
        SCOPED_TRACE(label->objectName().toStdString());
        const QCursor cursor = label->cursor();
        // Any bitmap cursor has this shape, so the hot spot and the picture itself are compared as
        // well.
        EXPECT_EQ(cursor.shape(), hand.shape());
        EXPECT_EQ(cursor.hotSpot(), QPoint(6, 0));
        EXPECT_EQ(cursor.pixmap().toImage(), hand.pixmap().toImage());
    }
    EXPECT_NE(text1->cursor().shape(), hand.shape());
}

TEST_F(PanelTest, Text1IsThePanelsOnlyFocusStop)
{
    // The focus is reported only for an active window, so the test waits for that before it sends
    // keys.
    backdrop.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&backdrop));
    before->setFocus();
    // One Tab enters the panel and the next one leaves it, so none of the six labels takes the
    // focus. The last step goes back the same way.
    QTest::keyClick(before, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), text1);
    QTest::keyClick(text1, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), after);
    QTest::keyClick(after, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), text1);
}

// Only web pages --------------------------------------------------------------

struct AddressRow
{
    const char *name;
    QString address;
    bool webPage;
};

// Needs no window, so it does without the panel fixture and takes its parameter from
// TestWithParam.
class AddressTest : public testing::TestWithParam<AddressRow>
{
};

TEST_P(AddressTest, OnlyHttpAndHttpsPagesGoToTheDesktop)
{
    // Strict parsing makes an address with a space in the host invalid instead of repairing it, so
    // the last row tests an invalid QUrl.
    EXPECT_EQ(vessaro::isWebPage(QUrl(GetParam().address, QUrl::StrictMode)), GetParam().webPage);
}

INSTANTIATE_TEST_SUITE_P(Addresses, AddressTest,
    testing::Values(AddressRow { "Http", u"http://guide.example.com/navigate.html?e="_s, true },
        AddressRow { "Https", u"https://www.example.com/"_s, true },
        AddressRow { "UpperCaseScheme", u"HTTP://www.example.com"_s, true },
        AddressRow { "File", u"file:///etc/passwd"_s, false },
        AddressRow { "Script", u"javascript:alert(1)"_s, false },
        AddressRow { "Mail", u"mailto:someone@example.com"_s, false },
        AddressRow { "Ftp", u"ftp://files.example.com/a"_s, false },
        AddressRow { "HttpWithoutHost", u"http:///etc/passwd"_s, false },
        AddressRow { "Relative", u"/search?q=x"_s, false }, AddressRow { "Empty", u""_s, false },
        AddressRow { "Invalid", u"http://a b/"_s, false }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
