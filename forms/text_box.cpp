/*
 * Converts line ends at the border between the editor and its callers, who see CR LF.
 */
#include "text_box.h"

#include "replace_all.h"

#include <QTextDocument>

namespace vessaro::forms {

TextBox::TextBox(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to the next control instead of being typed into the text.
    setTabChangesFocus(true);
}

QString TextBox::Text() const
{
    // The raw text keeps non-breaking spaces; toPlainText() would turn them
    // into plain ones.
    QString text = document()->toRawText();
    for (QChar &c : text) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            c = u'\n';
    }
    // Must follow the loop, which has made each separator a single LF: two paragraphs "a" and "b"
    // come out as "a\r\nb".
    return replaceAll(text, u"\n", u"\r\n");
}

void TextBox::setText(const QString &text)
{
    setPlainText(replaceAll(text, u"\r\n", u"\n"));
}

} // namespace vessaro::forms
