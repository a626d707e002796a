/*
 * Gives a QLabel colours as numbers and its own move and click signals, and builds the layout
 * fonts. A colour is held twice, as the number handed in and in the palette that paints it, so the
 * setters change both together. Mouse events are accepted here and leave as signals carrying
 * m_index; a press leaves m_pressed behind for the release to judge.
 */
#include "label.h"

#include "event_arguments.h"
#include "fonts.h"
#include "twips.h"

#include <QMouseEvent>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::forms {

namespace {

// Red goes in the lowest byte: red 0x12, green 0x34 and blue 0x56 give 0x563412.
quint32 bgrFromColor(const QColor &color)
{
    return quint32(color.red()) | quint32(color.green()) << 8 | quint32(color.blue()) << 16;
}

void registerChineseSubstitutes()
{
    // Song-style faces from Debian's font packages first, a sans face last.
    QFont::insertSubstitutions(u"宋体"_s, chineseFaces());
}

} // namespace

Label::Label(QWidget *parent, int index)
    : QLabel(parent)
    , m_index(index)
{
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setIndent(0);
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_NoMousePropagation);
    setAutoFillBackground(true);
    setForeColor(bgrFromColor(palette().color(QPalette::ButtonText)));
    setBackColor(bgrFromColor(palette().color(QPalette::Button)));
}

void Label::setForeColor(quint32 bgr)
{
    m_foreColor = bgr;
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, colorFromBgr(bgr));
    setPalette(colours);
}

void Label::setBackColor(quint32 bgr)
{
    m_backColor = bgr;
    QPalette colours = palette();
    colours.setColor(QPalette::Window, colorFromBgr(bgr));
    setPalette(colours);
}

void Label::setBorderStyle(BorderStyle style)
{
    m_borderStyle = style;
    // A flat line in the text colour, one pixel wide, inside the rectangle.
    setFrameStyle(style == FixedSingle ? QFrame::Box | QFrame::Plain : QFrame::NoFrame);
    setLineWidth(1);
}

void Label::mouseMoveEvent(QMouseEvent *event)
{
    event->accept();
    const MouseArguments mouse = mouseArguments(event);
    Q_EMIT MouseMove(m_index, mouse.buttons, mouse.shift, mouse.x, mouse.y);
}

void Label::mousePressEvent(QMouseEvent *event)
{
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void Label::mouseReleaseEvent(QMouseEvent *event)
{
    // Qt sends the release to the widget that was pressed even when the pointer has left it, so
    // the position decides: dragging off the label cancels the click.
    const bool click
        = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    if (click)
        Q_EMIT Click(m_index);
}

QFont layoutFont(const QString &family, double points, bool underline)
{
    // The static's initialiser runs on the first call only, so the substitutes are registered
    // once, before the first font is made here.
    static const bool substitutesRegistered = (registerChineseSubstitutes(), true);
    Q_UNUSED(substitutesRegistered);

    QFont font(family);
    // 9 points give 9 * 96 / 72 = 12 pixels, and 10.5 points give 14.
    font.setPixelSize(qRound(points * 96 / 72));
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    font.setUnderline(underline);
    font.setStrikeOut(false);
    return font;
}

} // namespace vessaro::forms
