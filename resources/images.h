#pragma once

#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QPoint>

// The program's own images, embedded with the Qt resource system: nothing is
// read from disk at run time.
namespace vessaro::resources {

// Paths of the embedded files.
inline constexpr char16_t BackgroundPicturePath[] = u":/vessaro/background.jpg";
inline constexpr char16_t WindowIconPath[] = u":/vessaro/vessaro.ico";
inline constexpr char16_t HandCursorPath[] = u":/vessaro/hand.cur";

// The skin of the main window: 461 x 396 pixels.
QImage backgroundPicture();

// The window icon: one 32 x 32 image.
QIcon windowIcon();

struct CursorImage
{
    QImage image; // ARGB32: the cursor's pixels, transparent where its mask says so
    QPoint hotSpot;
};

// Decodes a Windows cursor file holding one image; an empty image when the
// bytes are not such a file.
CursorImage readCursorFile(const QByteArray &bytes);

// The pointing hand over every clickable element, hot spot at the fingertip.
const QCursor &handCursor();

} // namespace vessaro::resources
