#include "image_control.h"

#include <QMouseEvent>

namespace vessaro::forms {

ImageControl::ImageControl(QWidget *parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    // Moves over the control belong to it and never reach the window below.
    setAttribute(Qt::WA_NoMousePropagation);
}

void ImageControl::mousePressEvent(QMouseEvent *event)
{
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void ImageControl::mouseReleaseEvent(QMouseEvent *event)
{
    const bool click
        = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    if (click && isEnabled())
        Q_EMIT Click();
}

} // namespace vessaro::forms
