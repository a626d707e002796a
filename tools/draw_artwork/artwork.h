#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QRectF>
#include <QString>

class QPainter;

namespace vessaro::artwork {

// The installed face the Chinese text is drawn in; the output depends on it.
QString chineseFontFamily();

// The skin of the main window, 461 x 396 pixels, opaque.
QImage drawBackground();

// The JPEG file of the background: baseline, 4:2:0, 96 dpi, padded with a
// comment to exactly fileSize bytes. Empty when no quality fits.
QByteArray encodeBackground(const QImage &picture, qsizetype fileSize);

// The program's mark: a white chain link on a blue tile filling rect.
void drawMark(QPainter &painter, const QRectF &rect);

// The 32 x 32 window icon, opaque.
QImage drawIcon();

// An .ico file holding the icon as one 24-bit image with a clear mask.
QByteArray encodeIconFile(const QImage &icon);

// A .cur file holding the two-colour pointing hand, hot spot at the fingertip.
QByteArray encodeHandCursorFile();

} // namespace vessaro::artwork
