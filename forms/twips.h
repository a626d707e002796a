#pragma once

#include <QColor>
#include <QRect>

// Layouts are kept in twips (1/1440 inch), as they are designed; the screen
// is addressed in pixels at 15 twips per pixel (96 dots per inch).
namespace vessaro::forms {

inline constexpr int TwipsPerPixel = 15;

// Rounds to the nearest pixel, halves away from zero.
constexpr int toPixels(int twips)
{
    return (twips >= 0 ? twips + TwipsPerPixel / 2 : twips - TwipsPerPixel / 2) / TwipsPerPixel;
}

constexpr int toTwips(int pixels)
{
    return pixels * TwipsPerPixel;
}

// A control's place in its parent, in twips.
struct TwipsRect
{
    int left;
    int top;
    int width;
    int height;

    QRect toPixels() const
    {
        return { forms::toPixels(left), forms::toPixels(top), forms::toPixels(width),
            forms::toPixels(height) };
    }
};

// Colours of the layouts are written 0xBBGGRR.
inline QColor colorFromBgr(quint32 bgr)
{
    return QColor(int(bgr & 0xff), int((bgr >> 8) & 0xff), int((bgr >> 16) & 0xff));
}

} // namespace vessaro::forms
