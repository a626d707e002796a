#include "vbgg.h"

#include "event_arguments.h"
#include "images.h"
#include "label.h"
#include "panel_build_settings.h"
#include "twips.h"

#include <QDesktopServices>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>

#include <cstdio>
#include <exception>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace vessaro {

namespace {

using forms::Label;

// Colours, 0xBBGGRR.
constexpr quint32 LinkColor = 0xC00000; // dark blue, as laid out
constexpr quint32 HoverColor = 0x0000FF; // red
constexpr quint32 SearchBackColor = 0xFFC0C0;
constexpr quint32 Black = 0x000000;

constexpr int EnterKeyCode = 13;

// The laid-out surface. The instance on the main window is larger; the panel
// fills whatever rectangle it is given with its background.
constexpr int SurfaceWidth = 4350;
constexpr int SurfaceHeight = 750;

enum class Kind { KeywordBox, LinkLabel, SearchLabel };

struct Control
{
    Kind kind;
    const char16_t *name;
    int index;
    forms::TwipsRect place;
    const char16_t *caption;
};

// The controls in the order of creation. Labels take no focus, so Text1 is
// the panel's only stop in the focus order.
constexpr Control Layout[] = {
    { Kind::KeywordBox, u"Text1", Label::NoIndex, { 120, 120, 2415, 270 }, u"减肥" },
    { Kind::LinkLabel, u"Label1", 4, { 3480, 480, 735, 255 }, u"实惠抢购" },
    { Kind::LinkLabel, u"Label1", 3, { 2640, 480, 735, 255 }, u"皇冠店铺" },
    { Kind::LinkLabel, u"Label1", 2, { 1800, 480, 735, 255 }, u"淘宝排行" },
    { Kind::LinkLabel, u"Label1", 1, { 960, 480, 735, 255 }, u"商城导航" },
    { Kind::LinkLabel, u"Label1", 0, { 120, 480, 735, 255 }, u"淘宝特卖" },
    { Kind::SearchLabel, u"Label2", Label::NoIndex, { 2640, 120, 1575, 270 }, u"淘宝+更多搜索" },
};

struct LabelLook
{
    quint32 foreColor;
    std::optional<quint32> backColor; // none: the platform's button face
    Label::BorderStyle border;
    Qt::Alignment alignment;
    const char16_t *fontName;
    double points;
    bool underline;
};

constexpr LabelLook LinkLook { LinkColor, std::nullopt, Label::NoBorder, Qt::AlignLeft | Qt::AlignTop,
    u"宋体", 9, true };
constexpr LabelLook SearchLook { Black, SearchBackColor, Label::FixedSingle, Qt::AlignHCenter | Qt::AlignTop,
    u"宋体", 10.5, false };

void applyLook(Label *label, const LabelLook &look)
{
    label->setForeColor(look.foreColor);
    if (look.backColor)
        label->setBackColor(*look.backColor);
    label->setBorderStyle(look.border);
    label->setAlignment(look.alignment);
    label->setFont(forms::layoutFont(QString::fromUtf16(look.fontName), look.points, look.underline));
    label->setCursor(resources::handCursor());
}

QString objectNameOf(const Control &control)
{
    const QString name = QString::fromUtf16(control.name);
    return control.index == Label::NoIndex ? name : name % u'_' % QString::number(control.index);
}

// The page each link label opens, by the label's index. The URLs go out
// exactly as built, repeated keys and empty values included.
const QString &linkUrl(int index)
{
    using namespace build::panel;
    static const std::array<QString, 5> links = {
        u"http://"_s % PlatformHost % u"/go/chn/tbk_channel/channelcode.php?pid=" % ChannelPid
            % u"&eventid=101329",
        u"http://"_s % GuideHost % u"/navigate.html?e=",
        u"http://"_s % RankingHost % u"/redirect.php?cat=1267615521_ZB_ZGZB&from=taoke1&pid=" % RankingPid
            % u"&unid=&mode=0&refpos=&stat_ref=tops8_module&show=sell&goodsFilter=all&from=taoke&pid="
            % RankingPid,
        u"http://"_s % ShopDirHost % u"?pid=" % ShopDirPid % u"&eventid=102167",
        u"http://"_s % GuideHost % u"/specials.html?e=&logo=1",
    };
    return links.at(std::size_t(index));
}

// The keyword as it stands in a URL: UTF-8, every byte but the unreserved
// ones percent-encoded, so no character of it can end the path or the value
// of q, start another key or cut off a fragment.
QString encodedKeyword(const QString &keyword)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(keyword));
}

QString guideSearchUrl(const QString &keyword)
{
    using namespace build::panel;
    return u"http://"_s % GuideHost % u"/search-" % encodedKeyword(keyword) % u".html?oid=" % GuideOid
        % u"&gsid=" % GuideGsid;
}

QString platformSearchUrl(const QString &keyword)
{
    using namespace build::panel;
    return u"http://"_s % SearchHost % u"/search?q=" % encodedKeyword(keyword) % u"&cat=0&pid=" % SearchPid
        % u"&mode=23&commend=1%2C2&other_filter=tk_rate%5B500%2C%5D%3Btk_total_sales%5B1%2C%5D&fs=1";
}

// Windows key codes: Enter (the main key and the keypad's) is 13; letters,
// digits and the space bar share their codes with Qt. Other keys give 0,
// which no handler acts on.
int keyCodeOf(const QKeyEvent *event)
{
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        return EnterKeyCode;
    if (key == Qt::Key_Space || (key >= Qt::Key_0 && key <= Qt::Key_9)
        || (key >= Qt::Key_A && key <= Qt::Key_Z))
        return key;
    return 0;
}

} // namespace

bool isWebPage(const QUrl &url)
{
    const QString scheme = url.scheme();
    return url.isValid() && !url.host().isEmpty()
        && (scheme.compare(u"http"_s, Qt::CaseInsensitive) == 0
            || scheme.compare(u"https"_s, Qt::CaseInsensitive) == 0);
}

vbgg::vbgg(QWidget *parent, LinkOpener opener)
    : QWidget(parent)
    , m_opener(opener ? std::move(opener) : [](const QUrl &url) { QDesktopServices::openUrl(url); })
{
    QPalette surface = palette();
    surface.setColor(QPalette::Window, surface.color(QPalette::Button));
    setPalette(surface);
    setAutoFillBackground(true);
    resize(forms::toPixels(SurfaceWidth), forms::toPixels(SurfaceHeight));
    setMouseTracking(true);
    // Moves and presses over the panel are the panel's: the window behind it
    // must not start a drag from them.
    setAttribute(Qt::WA_NoMousePropagation);

    for (const Control &control : Layout) {
        QWidget *widget = nullptr;
        switch (control.kind) {
        case Kind::KeywordBox:
            Text1 = new QLineEdit(QString::fromUtf16(control.caption), this);
            // Text1 has no hover handling; its moves must not count as the
            // panel's background.
            Text1->setAttribute(Qt::WA_NoMousePropagation);
            Text1->installEventFilter(this);
            widget = Text1;
            break;
        case Kind::LinkLabel: {
            auto *label = new Label(this, control.index);
            applyLook(label, LinkLook);
            connect(label, &Label::Click, this, &vbgg::Label1_Click);
            connect(label, &Label::MouseMove, this, &vbgg::Label1_MouseMove);
            Label1.at(std::size_t(control.index)) = label;
            widget = label;
            break;
        }
        case Kind::SearchLabel:
            Label2 = new Label(this);
            applyLook(Label2, SearchLook);
            connect(Label2, &Label::Click, this, &vbgg::Label2_Click);
            widget = Label2;
            break;
        }
        if (auto *label = qobject_cast<QLabel *>(widget))
            label->setText(QString::fromUtf16(control.caption));
        widget->setObjectName(objectNameOf(control));
        widget->setGeometry(control.place.toPixels());
    }
    setFocusProxy(Text1);
}

void vbgg::mouseMoveEvent(QMouseEvent *event)
{
    event->accept();
    const forms::MouseArguments mouse = forms::mouseArguments(event);
    UserControl_MouseMove(mouse.buttons, mouse.shift, mouse.x, mouse.y);
}

void vbgg::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    window()->installEventFilter(this);
}

bool vbgg::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window() && event->type() == QEvent::Leave)
        restoreLinkColours();
    if (watched == Text1) {
        // The events go on to the text box: a double-click still selects
        // a word and Enter still reaches the line edit.
        if (event->type() == QEvent::MouseButtonDblClick
            && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            Text1_DblClick();
        } else if (event->type() == QEvent::KeyPress) {
            const auto *key = static_cast<QKeyEvent *>(event);
            Text1_KeyDown(keyCodeOf(key), forms::shiftState(key->modifiers()));
        }
    }
    return QWidget::eventFilter(watched, event);
}

void vbgg::Label1_Click(int Index)
{
    OpenLink(linkUrl(Index));
}

void vbgg::Label1_MouseMove(int Index, int, int, double, double)
{
    Label1.at(std::size_t(Index))->setForeColor(HoverColor);
}

void vbgg::UserControl_MouseMove(int, int, double, double)
{
    restoreLinkColours();
}

void vbgg::restoreLinkColours()
{
    for (Label *link : Label1)
        link->setForeColor(LinkColor);
}

void vbgg::Label2_Click()
{
    search();
}

void vbgg::Text1_DblClick()
{
    search();
}

void vbgg::Text1_KeyDown(int KeyCode, int)
{
    if (KeyCode == EnterKeyCode)
        search();
}

// The guide site's page first, then the platform's; Text1 is read anew for each.
void vbgg::search()
{
    OpenLink(guideSearchUrl(Text1->text()));
    OpenLink(platformSearchUrl(Text1->text()));
}

// Hands the page to the opener and returns whatever becomes of it: a page
// that cannot be opened costs the user nothing but the page, and standard
// error says why.
void vbgg::OpenLink(const QString &url)
{
    const QUrl page(url, QUrl::StrictMode);
    if (!isWebPage(page))
        return;
    QString reason;
    try {
        m_opener(page);
        return;
    } catch (const std::exception &error) {
        reason = QString::fromLocal8Bit(error.what());
    } catch (...) {
        reason = u"unknown error"_s;
    }
    const QByteArray line = u"vessaro: the page %1 could not be opened: %2\n"_s
                                .arg(QString::fromLatin1(page.toEncoded()), reason)
                                .toLocal8Bit();
    std::fputs(line.constData(), stderr);
}

} // namespace vessaro
