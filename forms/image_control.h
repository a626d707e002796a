#pragma once

#include <QWidget>

namespace vessaro::forms {

// An image without a picture: an invisible, click-sensitive rectangle over the
// artwork below it. A disabled one raises no click.
class ImageControl : public QWidget
{
    Q_OBJECT

public:
    explicit ImageControl(QWidget *parent = nullptr);

Q_SIGNALS:
    void Click();

protected:
    /** press and release on the control make a click, as on a button */
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool m_pressed = false;
};

} // namespace vessaro::forms
