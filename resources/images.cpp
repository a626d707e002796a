/*
 * Supplies the background picture, the window icon and the hand cursor. The cursor's bytes are
 * read whole, checked and decoded to an image, then turned into one cursor that all callers share.
 * Failure travels as an empty value: no bytes give a null image, and a null image gives Qt's
 * standard pointing hand.
 */
#include "images.h"

#include <QFile>
#include <QPixmap>
#include <QStringView>

namespace vessaro::resources {

namespace {

QString resourcePath(const char16_t *path)
{
    return QStringView(path).toString();
}

QByteArray readResource(const char16_t *path)
{
    QFile file(resourcePath(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Little-endian fields of the Windows file headers; the caller checks bounds.
quint32 u8At(const uchar *p)
{
    return p[0];
}

quint32 u16At(const uchar *p)
{
    return p[0] | (quint32(p[1]) << 8);
}

quint32 u32At(const uchar *p)
{
    // Both halves are unsigned 32-bit values, so the shift cannot overflow a signed int; bytes 28
    // 00 00 00 give 40.
    return u16At(p) | (u16At(p + 2) << 16);
}

qint32 s32At(const uchar *p)
{
    return static_cast<qint32>(u32At(p));
}

bool bitAt(const uchar *row, int x)
{
    // The leftmost pixel is the highest bit: x = 10 reads byte 1 shifted right by 5.
    return (row[x / 8] >> (7 - x % 8)) & 1;
}

constexpr qsizetype DirectorySize = 6;
constexpr qsizetype EntrySize = 16;
constexpr qsizetype MinimumHeaderSize = 40;
constexpr int CursorFileType = 2;

} // namespace

QImage backgroundPicture()
{
    return QImage(resourcePath(BackgroundPicturePath), "JPEG");
}

QIcon windowIcon()
{
    return QIcon(resourcePath(WindowIconPath));
}

CursorImage readCursorFile(const QByteArray &bytes)
{
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    const qsizetype size = bytes.size();
    if (size < DirectorySize + EntrySize)
        return {};
    // Only a cursor file holding exactly one image is accepted.
    if (u16At(data) != 0 || u16At(data + 2) != CursorFileType || u16At(data + 4) != 1)
        return {};

    const uchar *entry = data + DirectorySize;
    // One byte cannot hold 256, so a stored 0 stands for it.
    const int width = u8At(entry) ? int(u8At(entry)) : 256;
    const int height = u8At(entry + 1) ? int(u8At(entry + 1)) : 256;
    const QPoint hotSpot(int(u16At(entry + 4)), int(u16At(entry + 6)));
    const quint32 imageSize = u32At(entry + 8);
    const quint32 imageOffset = u32At(entry + 12);
    // The offset is tested first so that the subtraction cannot wrap. The minimum size keeps the
    // fixed header reads below inside the data.
    if (imageOffset > quint64(size) || imageSize > quint64(size) - imageOffset
        || imageSize < MinimumHeaderSize)
        return {};
    if (hotSpot.x() >= width || hotSpot.y() >= height)
        return {};

    // A BITMAPINFOHEADER whose height counts the colour bitmap and the mask.
    const uchar *header = data + imageOffset;
    const quint32 headerSize = u32At(header);
    const int bitsPerPixel = int(u16At(header + 14));
    const quint32 coloursUsed = u32At(header + 32);
    if (headerSize < MinimumHeaderSize || headerSize > imageSize)
        return {};
    // A 32 by 32 cursor must state a height of 64 here.
    if (s32At(header + 4) != width || s32At(header + 8) != 2 * height || u16At(header + 12) != 1)
        return {};
    if (u32At(header + 16) != 0) // compressed or PNG data
        return {};
    if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != 24
        && bitsPerPixel != 32)
        return {};

    const quint64 maxColours = bitsPerPixel <= 8 ? (quint64(1) << bitsPerPixel) : 0;
    // A count of 0 means the full palette, 16 colours at 4 bits; above 8 bits the count is
    // ignored.
    const quint64 paletteSize = bitsPerPixel <= 8 ? (coloursUsed ? quint64(coloursUsed) : maxColours) : 0;
    if (paletteSize > maxColours)
        return {};
    // Rows are padded to four bytes: 33 pixels at 1 bit take 8 bytes.
    const qsizetype colourStride = ((qsizetype(width) * bitsPerPixel + 31) / 32) * 4;
    const qsizetype maskStride = ((qsizetype(width) + 31) / 32) * 4;
    // For 32 by 32 at 4 bits with a full palette: 40 + 64 + (16 + 4) * 32 = 744 bytes. This check
    // is what keeps the row pointers below within the image.
    const quint64 needed
        = headerSize + paletteSize * 4 + quint64(colourStride + maskStride) * quint64(height);
    if (needed > imageSize)
        return {};

    const uchar *palette = header + headerSize;
    const uchar *colourRows = palette + paletteSize * 4;
    const uchar *maskRows = colourRows + colourStride * height;

    QImage image(width, height, QImage::Format_ARGB32);
    bool anyAlpha = false;
    for (int y = 0; y < height; ++y) {
        // Rows are stored bottom-up.
        const uchar *colourRow = colourRows + colourStride * (height - 1 - y);
        const uchar *maskRow = maskRows + maskStride * (height - 1 - y);
        auto *out = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const bool maskedOut = bitAt(maskRow, x);
            if (bitsPerPixel <= 8) {
                const int bitPos = x * bitsPerPixel;
                const int shift = 8 - bitsPerPixel - bitPos % 8;
                // At 4 bits, x = 3 starts at bit 12: byte 1, shift 0, its low half.
                const quint32 index = (colourRow[bitPos / 8] >> shift) & ((1u << bitsPerPixel) - 1);
                // A set mask bit shows the screen through. Where the colour is
                // not black it would invert the screen instead, which a pixmap
                // cursor cannot do, so such pixels are left out as well.
                if (maskedOut || index >= paletteSize) {
                    // An index beyond a shortened palette ends here too, so the palette is not
                    // read past its last entry.
                    out[x] = 0;
                } else {
                    const uchar *c = palette + index * 4;
                    out[x] = qRgb(c[2], c[1], c[0]);
                }
            } else if (bitsPerPixel == 24) {
                const uchar *c = colourRow + x * 3;
                out[x] = maskedOut ? 0 : qRgb(c[2], c[1], c[0]);
            } else {
                const uchar *c = colourRow + x * 4;
                out[x] = qRgba(c[2], c[1], c[0], c[3]);
                // A single non-zero alpha makes the alpha channel count for the whole image, and
                // the mask is then ignored.
                anyAlpha = anyAlpha || c[3] != 0;
            }
        }
    }
    // A 32-bit image without any alpha is an old one that relies on its mask.
    if (bitsPerPixel == 32 && !anyAlpha) {
        for (int y = 0; y < height; ++y) {
            const uchar *maskRow = maskRows + maskStride * (height - 1 - y);
            auto *out = reinterpret_cast<QRgb *>(image.scanLine(y));
            // The first pass kept the colours with alpha 0, so setting the top byte is enough to
            // make them opaque.
            for (int x = 0; x < width; ++x)
                out[x] = bitAt(maskRow, x) ? 0 : (out[x] | 0xFF000000u);
        }
    }
    return { image, hotSpot };
}

const QCursor &handCursor()
{
    // Built on first use: a pixmap needs the application object.
    static const QCursor cursor = [] {
        const CursorImage hand = readCursorFile(readResource(HandCursorPath));
        if (hand.image.isNull())
            return QCursor(Qt::PointingHandCursor);
        return QCursor(QPixmap::fromImage(hand.image), hand.hotSpot.x(), hand.hotSpot.y());
    }();
    return cursor;
}

} // namespace vessaro::resources
