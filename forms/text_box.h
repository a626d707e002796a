#pragma once

#include <QPlainTextEdit>

namespace vessaro::forms {

// A borderless multi-line text box that wraps at its width and has a vertical
// scroll bar only. Its Text has CR LF between lines, whatever the editor keeps
// inside, and is the user's text to the character.
class TextBox : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit TextBox(QWidget *parent = nullptr);

    QString Text() const;
    void setText(const QString &text);
};

} // namespace vessaro::forms
