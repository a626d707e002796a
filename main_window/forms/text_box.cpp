/*
 * Keeps text with CRLF line ends on the outside and Qt's own paragraphs inside. Wrapping changes
 * only the display, so Text() returns no line break that was not in the text.
 */
#include "text_box.h"

#include <QTextDocument>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::forms {

TextBox::TextBox(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setTabChangesFocus(true);
}

QString TextBox::Text() const
{
    // The raw text keeps non-breaking spaces; toPlainText() would turn them
    // into plain ones.
    QString text = document()->toRawText();
    // Raw text parts paragraphs with U+2029 and soft breaks with U+2028; both become LF first, so
    // one replacement gives CRLF for either.
    for (QChar &c : text) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            c = u'\n';
    }
    return text.replace(u'\n', u"\r\n"_s);
}

void TextBox::setText(const QString &text)
{
    QString plain = text;
    setPlainText(plain.replace(u"\r\n"_s, u"\n"_s));
}

} // namespace vessaro::forms
