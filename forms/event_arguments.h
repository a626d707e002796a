#pragma once

#include "twips.h"

#include <QMouseEvent>

// What the forms' mouse and key events bring to their handlers.
namespace vessaro::forms {

// 1 Shift, 2 Ctrl, 4 Alt, added up.
inline int shiftState(Qt::KeyboardModifiers modifiers)
{
    return (modifiers & Qt::ShiftModifier ? 1 : 0) | (modifiers & Qt::ControlModifier ? 2 : 0)
        | (modifiers & Qt::AltModifier ? 4 : 0);
}

struct MouseArguments
{
    int buttons; // 1 left, 2 right, 4 middle, added up
    int shift;
    double x; // twips from the control's top-left corner
    double y;
};

inline MouseArguments mouseArguments(const QMouseEvent *event)
{
    return { int(event->buttons() & (Qt::LeftButton | Qt::RightButton | Qt::MiddleButton)),
        shiftState(event->modifiers()), toTwips(1) * event->position().x(),
        toTwips(1) * event->position().y() };
}

} // namespace vessaro::forms
