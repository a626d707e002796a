// The decoder of .cur files: the layouts Windows writes, and what it refuses.
#include "images.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Qt::Literals::StringLiterals;
using namespace vessaro::resources;

namespace {

// Writes the low byte first and drops whatever lies above bit 15. It overwrites in place and does
// not grow the array, so both bytes at the offset must already exist.
void putLe16(QByteArray &bytes, qsizetype at, int value)
{
    bytes[at] = char(value & 0xFF);
    bytes[at + 1] = char((value >> 8) & 0xFF);
}

// Stores the low half first, so 0xFFFFFFF0 becomes the bytes F0 FF FF FF.
void putLe32(QByteArray &bytes, qsizetype at, quint32 value)
{
    putLe16(bytes, at, int(value & 0xFFFF));
    putLe16(bytes, at + 2, int(value >> 16));
}

// Makes room with two zero bytes, then lets putLe16 fill them; the offset is taken after the
// growth, so it points at the new bytes.
void appendLe16(QByteArray &bytes, int value)
{
    bytes.append(2, '\0');
    putLe16(bytes, bytes.size() - 2, value);
}

void appendLe32(QByteArray &bytes, quint32 value)
{
    bytes.append(4, '\0');
    putLe32(bytes, bytes.size() - 4, value);
}

using PixelFunction = std::function<quint32(int x, int y)>;
using MaskFunction = std::function<bool(int x, int y)>;

// A one-image cursor file laid out as Windows writes it. colourAt gives a
// palette index up to 8 bits per pixel, else 0xAARRGGBB.
QByteArray cursorFile(int width, int height, int bitsPerPixel, QPoint hotSpot,
    const std::vector<QRgb> &palette, const PixelFunction &colourAt, const MaskFunction &maskedAt)
{
    // Rows are padded to a multiple of four bytes. A 5-pixel row at 24 bits has 120 bits: (120 +
    // 31) / 32 * 4 = 16 bytes, one of them padding.
    const int colourStride = (width * bitsPerPixel + 31) / 32 * 4;
    const int maskStride = (width + 31) / 32 * 4;
    QByteArray pixels;
    // A positive height in a Windows bitmap means that the bottom row is stored first, hence the
    // downward count here and for the mask.
    for (int y = height - 1; y >= 0; --y) {
        QByteArray row(colourStride, '\0');
        for (int x = 0; x < width; ++x) {
            const quint32 value = colourAt(x, y);
            if (bitsPerPixel <= 8) {
                const int bit = x * bitsPerPixel;
                // Packs pixels from the high bits down. At 4 bits, x = 1 starts at bit 4 and is
                // shifted by 8 - 4 - 4 = 0, into the low half of byte 0. The value must fit in
                // bitsPerPixel, or it would spill into its neighbour.
                row[bit / 8] = char(uchar(row[bit / 8]) | value << (8 - bitsPerPixel - bit % 8));
            } else {
                // Lowest byte first turns 0xAARRGGBB into B, G, R and, at 32 bits, A. At 24 bits
                // the loop ends before the alpha byte.
                for (int i = 0; i < bitsPerPixel / 8; ++i)
                    row[x * bitsPerPixel / 8 + i] = char(value >> (8 * i));
            }
        }
        pixels.append(row);
    }
    for (int y = height - 1; y >= 0; --y) {
        // A set mask bit marks a transparent pixel. The mask has one bit per pixel whatever the
        // colour depth, so its rows have a stride of their own: 48 pixels need 8 bytes.
        QByteArray row(maskStride, '\0');
        for (int x = 0; x < width; ++x)
            if (maskedAt(x, y))
                row[x / 8] = char(uchar(row[x / 8]) | 0x80 >> (x % 8));
        pixels.append(row);
    }

    QByteArray image;
    appendLe32(image, 40);
    appendLe32(image, quint32(width));
    // The height counts the colour rows and the mask rows together, so a 32-pixel image says 64.
    appendLe32(image, quint32(height * 2));
    appendLe16(image, 1);
    appendLe16(image, bitsPerPixel);
    appendLe32(image, 0);
    appendLe32(image, quint32(pixels.size()));
    appendLe32(image, 0);
    appendLe32(image, 0);
    // A palette may be shorter than the bit depth allows. The pixels follow straight after the
    // last entry, so a reader needs this count to find them: five entries at 8 bits take 20 bytes,
    // not 1024.
    appendLe32(image, quint32(palette.size()));
    appendLe32(image, 0);
    // qRgb() sets the alpha byte to 255; masking it off leaves the fourth byte of the palette
    // entry zero.
    for (const QRgb c : palette)
        appendLe32(image, c & 0xFFFFFF);
    image.append(pixels);

    QByteArray file;
    appendLe16(file, 0);
    appendLe16(file, 2);
    appendLe16(file, 1);
    // These directory fields are one byte wide, so a width or height of 256 would be stored as 0.
    file.append(char(width & 0xFF))
        .append(char(height & 0xFF))
        .append(char(palette.size() & 0xFF))
        .append('\0');
    // In a cursor's directory entry the hot spot takes the place where an icon keeps its planes
    // and bits per pixel.
    appendLe16(file, hotSpot.x());
    appendLe16(file, hotSpot.y());
    appendLe32(file, quint32(image.size()));
    // The image starts after the 6-byte file header and one 16-byte directory entry: 6 + 16 = 22.
    appendLe32(file, 22);
    return file + image;
}

QByteArray handCursorFile()
{
    return vessaro::test::readResource(QStringView(HandCursorPath).toString());
}

// Offsets in a one-image file.
enum : qsizetype {
    Reserved = 0,
    Type = 2,
    Count = 4,
    EntryWidth = 6,
    HotSpotX = 10,
    HotSpotY = 12,
    ImageSize = 14,
    ImageOffset = 18,
    // Where the bitmap header starts, and so the offset of its first field, which holds that
    // header's own size. The names below are fields of the same header: ColoursUsed is 22 + 32 =
    // 54.
    HeaderSize = 22,
    HeaderWidth = 26,
    HeaderHeight = 30,
    Planes = 34,
    BitsPerPixel = 36,
    Compression = 38,
    ColoursUsed = 54,
};

} // namespace

// Builds a file with cursorFile for each case, decodes it and compares the pixels with values
// worked out separately from the same formulas.
TEST(ReadCursorFile, DecodesEachBitDepthWindowsWrites)
{
    const std::vector<QRgb> blackWhite = { qRgb(0, 0, 0), qRgb(255, 255, 255) };
    std::vector<QRgb> sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen.push_back(qRgb(i * 16, 255 - i * 16, i * 5));
    const std::vector<QRgb> five
        = { qRgb(1, 2, 3), qRgb(40, 50, 60), qRgb(200, 10, 10), qRgb(9, 99, 199), qRgb(250, 250, 0) };
    const auto checkerMask = [](int x, int y) { return (x + y) % 3 == 0; };
    const auto noMask = [](int, int) { return false; };
    // Clears the alpha byte that qRgb() sets. The 32-bit cases without alpha depend on this, as
    // their fourth byte has to be zero throughout.
    const auto rgbAt = [](int x, int y) { return quint32(qRgb(x * 20, y * 30, 7 + x + y)) & 0xFFFFFF; };

    struct Case
    {
        const char *name;
        QSize size;
        int bitsPerPixel;
        std::vector<QRgb> palette;
        PixelFunction colourAt;
        MaskFunction maskedAt;
        // The decoded pixel with its alpha; 0, transparent black, where the mask hides the pixel.
        std::function<QRgb(int x, int y)> expected;
    };
    // The 48-wide case puts its white pixels and its masked column 47 in byte 5 of the row, past
    // the first four-byte word. In the alpha case the columns have alpha 15, 75, 135 and 195, so
    // masked pixels must still come out with their own alpha.
    const Case cases[] = {
        { "1 bit, rows padded to four bytes", { 3, 2 }, 1, blackWhite,
            [](int x, int y) { return quint32(x + y) % 2; }, checkerMask,
            [&](int x, int y) { return checkerMask(x, y) ? 0 : blackWhite[size_t(x + y) % 2]; } },
        { "1 bit, 48 wide: two mask words a row", { 48, 3 }, 1, blackWhite,
            [](int x, int) { return quint32(x / 40); }, [](int x, int) { return x == 47; },
            [&](int x, int) { return x == 47 ? 0 : blackWhite[size_t(x / 40)]; } },
        { "4 bits", { 5, 4 }, 4, sixteen, [](int x, int y) { return quint32(x + 3 * y) % 16; }, checkerMask,
            [&](int x, int y) { return checkerMask(x, y) ? 0 : sixteen[size_t(x + 3 * y) % 16]; } },
        { "8 bits, short palette", { 6, 3 }, 8, five, [](int x, int y) { return quint32(x * y) % 5; },
            checkerMask, [&](int x, int y) { return checkerMask(x, y) ? 0 : five[size_t(x * y) % 5]; } },
        { "24 bits with a mask", { 5, 3 }, 24, {}, rgbAt, checkerMask,
            [&](int x, int y) { return checkerMask(x, y) ? 0 : (rgbAt(x, y) | 0xFF000000u); } },
        { "32 bits with alpha: the mask plays no part", { 4, 4 }, 32, {},
            [&](int x, int y) { return rgbAt(x, y) | quint32(x * 60 + 15) << 24; }, checkerMask,
            [&](int x, int y) { return rgbAt(x, y) | quint32(x * 60 + 15) << 24; } },
        { "32 bits without alpha: the mask decides", { 4, 4 }, 32, {}, rgbAt, checkerMask,
            [&](int x, int y) { return checkerMask(x, y) ? 0 : (rgbAt(x, y) | 0xFF000000u); } },
        { "32 bits without alpha or mask: all opaque", { 2, 2 }, 32, {}, rgbAt, noMask,
            [&](int x, int y) { return rgbAt(x, y) | 0xFF000000u; } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Lies in the last column, the furthest right that is still inside the image; for 3 x 2 it
        // is (2, 1).
        const QPoint hotSpot(c.size.width() - 1, c.size.height() / 2);
        const CursorImage decoded = readCursorFile(cursorFile(
            c.size.width(), c.size.height(), c.bitsPerPixel, hotSpot, c.palette, c.colourAt, c.maskedAt));
        // Stops here on a null or wrongly sized image, since the loops below would read pixels
        // outside it.
        ASSERT_EQ(decoded.image.size(), c.size);
        EXPECT_EQ(decoded.hotSpot, hotSpot);
        for (int y = 0; y < c.size.height(); ++y)
            for (int x = 0; x < c.size.width(); ++x)
                EXPECT_EQ(decoded.image.pixel(x, y), c.expected(x, y)) << "at " << x << ", " << y;
    }
}

// Each case damages a copy of the real hand cursor in one way and expects a null image.
TEST(ReadCursorFile, RejectsWhatIsNotACursorWithOneImage)
{
    const QByteArray hand = handCursorFile();
    // The size fits 22 bytes of directory, a 40-byte header, two palette entries (8) and 128 bytes
    // each for colours and mask. The offsets and lengths in the cases assume this layout.
    ASSERT_EQ(hand.size(), 326);
    ASSERT_FALSE(readCursorFile(hand).image.isNull()) << "the unchanged file decodes";

    struct Case
    {
        const char *name;
        std::function<void(QByteArray &)> change;
    };
    // Many values sit just past a limit: 32 is the first hot spot coordinate outside 0 to 31, and
    // three colours are one more than a bit can index. For the wrapping offset, 0xFFFFFFF0 plus an
    // image of 304 bytes would be 288 in 32-bit arithmetic, which looks as if it were inside the
    // file.
    const Case cases[] = {
        { "empty", [](QByteArray &b) { b.clear(); } },
        { "text", [](QByteArray &b) { b = "this is not a cursor file, only a sentence of text"_ba; } },
        { "bytes of a PNG file", [](QByteArray &b) { b = QByteArray("\x89PNG\r\n\x1a\n", 8) + b.mid(8); } },
        { "directory cut short", [](QByteArray &b) { b.truncate(20); } },
        { "image header cut short", [](QByteArray &b) { b.truncate(HeaderSize + 30); } },
        { "mask cut short", [](QByteArray &b) { b.chop(1); } },
        { "icon file", [](QByteArray &b) { putLe16(b, Type, 1); } },
        { "type 0", [](QByteArray &b) { putLe16(b, Type, 0); } },
        { "reserved field set", [](QByteArray &b) { putLe16(b, Reserved, 1); } },
        { "no image", [](QByteArray &b) { putLe16(b, Count, 0); } },
        { "two images", [](QByteArray &b) { putLe16(b, Count, 2); } },
        { "directory says 256 wide", [](QByteArray &b) { b[EntryWidth] = '\0'; } },
        { "image beyond the end", [](QByteArray &b) { putLe32(b, ImageOffset, 400); } },
        { "image longer than the file", [](QByteArray &b) { putLe32(b, ImageSize, 400); } },
        { "image offset wraps around", [](QByteArray &b) { putLe32(b, ImageOffset, 0xFFFFFFF0u); } },
        { "hot spot right of the image", [](QByteArray &b) { putLe16(b, HotSpotX, 32); } },
        { "hot spot below the image", [](QByteArray &b) { putLe16(b, HotSpotY, 32); } },
        { "old 12-byte image header", [](QByteArray &b) { putLe32(b, HeaderSize, 12); } },
        { "image header larger than the image", [](QByteArray &b) { putLe32(b, HeaderSize, 1000); } },
        { "PNG image inside",
            [](QByteArray &b) { b.replace(HeaderSize, 8, QByteArray("\x89PNG\r\n\x1a\n", 8)); } },
        { "width differs from the directory", [](QByteArray &b) { putLe32(b, HeaderWidth, 16); } },
        { "height not doubled for the mask", [](QByteArray &b) { putLe32(b, HeaderHeight, 32); } },
        { "negative height", [](QByteArray &b) { putLe32(b, HeaderHeight, quint32(-64)); } },
        { "two planes", [](QByteArray &b) { putLe16(b, Planes, 2); } },
        { "2 bits per pixel", [](QByteArray &b) { putLe16(b, BitsPerPixel, 2); } },
        { "16 bits per pixel", [](QByteArray &b) { putLe16(b, BitsPerPixel, 16); } },
        { "24 bits per pixel: too short for them", [](QByteArray &b) { putLe16(b, BitsPerPixel, 24); } },
        { "run-length compressed", [](QByteArray &b) { putLe32(b, Compression, 1); } },
        { "more colours than one bit holds", [](QByteArray &b) { putLe32(b, ColoursUsed, 3); } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one change from leaking into the next.
        QByteArray bytes = hand;
        c.change(bytes);
        const CursorImage decoded = readCursorFile(bytes);
        EXPECT_TRUE(decoded.image.isNull());
    }
}
