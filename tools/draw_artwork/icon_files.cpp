#include "artwork.h"

#include <QLinearGradient>
#include <QPainter>

#include <array>

namespace vessaro::artwork {

namespace {

constexpr int IconSide = 32;

// Little-endian writer for the Windows file headers.
class LittleEndian
{
public:
    void u8(int v) { m_bytes.append(char(v & 0xFF)); }
    void u16(int v)
    {
        u8(v);
        u8(v >> 8);
    }
    void u32(quint32 v)
    {
        u16(int(v & 0xFFFF));
        u16(int(v >> 16));
    }
    void raw(const QByteArray &bytes) { m_bytes.append(bytes); }
    const QByteArray &bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

constexpr int BitmapInfoHeaderSize = 40;
constexpr int DirectorySize = 6 + 16;

// The directory of an .ico (type 1) or .cur (type 2) file with one image
// stored right behind it. For a cursor, planes and bit count hold the hot spot.
void writeDirectory(LittleEndian &out, int type, int colourCount, int planesOrX, int bitsOrY, int imageBytes)
{
    out.u16(0);
    out.u16(type);
    out.u16(1);
    out.u8(IconSide);
    out.u8(IconSide);
    out.u8(colourCount);
    out.u8(0);
    out.u16(planesOrX);
    out.u16(bitsOrY);
    out.u32(quint32(imageBytes));
    out.u32(DirectorySize);
}

// The image header of an icon or cursor image: twice the height, because the
// colour bitmap and the mask lie one above the other.
void writeBitmapInfoHeader(LittleEndian &out, int bitsPerPixel, int colourCount, int pixelBytes)
{
    out.u32(BitmapInfoHeaderSize);
    out.u32(IconSide);
    out.u32(IconSide * 2);
    out.u16(1);
    out.u16(bitsPerPixel);
    out.u32(0); // uncompressed
    out.u32(quint32(pixelBytes));
    out.u32(0);
    out.u32(0);
    out.u32(quint32(colourCount));
    out.u32(0);
}

constexpr int MaskStride = IconSide / 8; // already a multiple of four bytes

// The pointing hand: X black, o white, anything else transparent. The
// fingertip's top pixel, column 6 of row 0, is the hot spot.
constexpr QPoint HandHotSpot { 6, 0 };
constexpr std::array<const char *, IconSide> HandArt = {
    "......XX........................", //
    ".....XooX.......................", //
    ".....XooX.......................", //
    ".....XooX.......................", //
    ".....XooX.......................", //
    ".....XooXXX.....................", //
    ".....XooXooXXX..................", //
    ".....XooXooXooX.................", //
    ".....XooXooXooXXX...............", //
    ".XX..XooXooXooXooX..............", //
    "XooX.XooXooXooXooX..............", //
    "XoooXXooXooXooXooX..............", //
    ".XoooXooXooXooXooX..............", //
    ".XoooooooooooooooX..............", //
    "..XooooooooooooooX..............", //
    "..XooooooooooooooX..............", //
    "...XoooooooooooooX..............", //
    "...XooooooooooooX...............", //
    "....XoooooooooooX...............", //
    "....XoooooooooooX...............", //
    ".....XooooooooooX...............", //
    ".....XXXXXXXXXXXX...............", //
    ".....XooooooooooX...............", //
    ".....XXXXXXXXXXXX...............", //
    "................................", //
    "................................", //
    "................................", //
    "................................", //
    "................................", //
    "................................", //
    "................................", //
    "................................", //
};

constexpr bool everyRowIsFull()
{
    for (const char *row : HandArt) {
        int length = 0;
        while (row[length])
            ++length;
        if (length != IconSide)
            return false;
    }
    return true;
}
static_assert(everyRowIsFull(), "the hand is drawn on the full 32 x 32 square");

} // namespace

void drawMark(QPainter &painter, const QRectF &rect)
{
    const qreal w = rect.width();
    painter.save();

    QLinearGradient tile(rect.topLeft(), rect.bottomLeft());
    tile.setColorAt(0, QColor(255, 255, 255));
    tile.setColorAt(1, QColor(214, 232, 246));
    const qreal radius = w * 0.2;
    const QRectF inner = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(QColor(28, 84, 140), 1.0));
    painter.setBrush(tile);
    painter.drawRoundedRect(inner, radius, radius);

    // Two links of a chain, the sign of a web address.
    painter.translate(rect.center());
    painter.rotate(-45);
    const qreal linkLength = w * 0.50;
    const qreal linkHeight = w * 0.28;
    const qreal offset = w * 0.15;
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(34, 104, 172), w * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (const qreal dx : { -offset, offset }) {
        const QRectF link(dx - linkLength / 2, -linkHeight / 2, linkLength, linkHeight);
        painter.drawRoundedRect(link, linkHeight / 2, linkHeight / 2);
    }
    painter.restore();
}

QImage drawIcon()
{
    QImage icon(IconSide, IconSide, QImage::Format_RGB32);
    // Fully opaque: the corners outside the rounded tile take the title blue.
    icon.fill(QColor(42, 110, 174));
    QPainter p(&icon);
    p.setRenderHint(QPainter::Antialiasing);
    drawMark(p, QRectF(0, 0, IconSide, IconSide));
    p.end();
    return icon;
}

QByteArray encodeIconFile(const QImage &icon)
{
    const QImage rgb = icon.convertToFormat(QImage::Format_RGB32);
    constexpr int RowBytes = IconSide * 3; // already a multiple of four bytes
    constexpr int PixelBytes = RowBytes * IconSide + MaskStride * IconSide;
    constexpr int ImageBytes = BitmapInfoHeaderSize + PixelBytes;

    LittleEndian out;
    writeDirectory(out, 1, 0, 1, 24, ImageBytes);
    writeBitmapInfoHeader(out, 24, 0, PixelBytes);
    for (int y = IconSide - 1; y >= 0; --y) { // bottom-up
        for (int x = 0; x < IconSide; ++x) {
            const QRgb px = rgb.pixel(x, y);
            out.u8(qBlue(px));
            out.u8(qGreen(px));
            out.u8(qRed(px));
        }
    }
    out.raw(QByteArray(MaskStride * IconSide, '\0')); // every pixel opaque
    return out.bytes();
}

QByteArray encodeHandCursorFile()
{
    constexpr int PixelBytes = 2 * MaskStride * IconSide;
    constexpr int ImageBytes = BitmapInfoHeaderSize + 2 * 4 + PixelBytes;

    LittleEndian out;
    writeDirectory(out, 2, 2, HandHotSpot.x(), HandHotSpot.y(), ImageBytes);
    writeBitmapInfoHeader(out, 1, 2, PixelBytes);
    out.u32(0x000000); // palette: black
    out.u32(0xFFFFFF); //          white

    // Where the mask is clear the colour bit picks black (0) or white (1);
    // where it is set the colour bit is 0, so the screen shows through.
    QByteArray colour, mask;
    for (int y = IconSide - 1; y >= 0; --y) {
        for (int byte = 0; byte < MaskStride; ++byte) {
            int c = 0, m = 0;
            for (int bit = 0; bit < 8; ++bit) {
                const char pixel = HandArt[size_t(y)][byte * 8 + bit];
                c = (c << 1) | (pixel == 'o' ? 1 : 0);
                m = (m << 1) | (pixel == 'X' || pixel == 'o' ? 0 : 1);
            }
            colour.append(char(c));
            mask.append(char(m));
        }
    }
    out.raw(colour);
    out.raw(mask);
    return out.bytes();
}

} // namespace vessaro::artwork
