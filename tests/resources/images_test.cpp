// The embedded images as the program loads them: file formats, sizes, and the
// drawn elements that the main window's controls are placed over.
#include "color_key.h"
#include "images.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <QImageReader>
#include <QPixmap>

#include <cmath>
#include <map>
#include <optional>

using namespace Qt::Literals::StringLiterals;
using namespace vessaro::resources;

namespace {

using vessaro::test::distanceFromPureBlue;
using vessaro::test::NearPureBlue;

// The path must end in a zero character, because QStringView finds its length by scanning for it.
QByteArray readEmbedded(const char16_t *path)
{
    return vessaro::test::readResource(QStringView(path).toString());
}

// Goes through uchar because char may be signed: 0xFF would otherwise become -1 and spoil the
// comparisons and the shifts in the readers below. The offset must lie inside the array.
int byteAt(const QByteArray &bytes, qsizetype at)
{
    return uchar(bytes.at(at));
}

// Low byte first, as in icon and cursor files: 46 01 reads as 0x0146 = 326.
int le16(const QByteArray &bytes, qsizetype at)
{
    return byteAt(bytes, at) | byteAt(bytes, at + 1) << 8;
}

// The upper half is widened before the shift, so a value with its top bit set stays positive
// instead of overflowing an int.
qint64 le32(const QByteArray &bytes, qsizetype at)
{
    return le16(bytes, at) | qint64(le16(bytes, at + 2)) << 16;
}

// High byte first, the order JPEG uses: 01 CD reads as 461.
int be16(const QByteArray &bytes, qsizetype at)
{
    return byteAt(bytes, at) << 8 | byteAt(bytes, at + 1);
}

std::string describe(QPoint p)
{
    return "(" + std::to_string(p.x()) + ", " + std::to_string(p.y()) + ")";
}

std::string describe(QRgb c)
{
    return "rgb(" + std::to_string(qRed(c)) + ", " + std::to_string(qGreen(c)) + ", "
        + std::to_string(qBlue(c)) + ")";
}

// qGray weights green most and blue least, so a saturated blue counts as dark: (0, 0, 255) gives
// 255 * 5 / 32 = 39.
int luma(QRgb c)
{
    return qGray(c);
}

// One marker segment; the payload leaves out the marker and the two length bytes, so payload
// offsets in the tests count from after them.
struct JpegSegment
{
    int marker;
    QByteArray payload;
};

// The segments in front of the compressed data; nullopt when they do not parse.
std::optional<std::vector<JpegSegment>> jpegHeaderSegments(const QByteArray &jpeg)
{
    // A JPEG starts with the two bytes FF D8, which have no length field; the walk therefore
    // begins at offset 2.
    if (jpeg.size() < 4 || byteAt(jpeg, 0) != 0xFF || byteAt(jpeg, 1) != 0xD8)
        return std::nullopt;
    std::vector<JpegSegment> segments;
    qsizetype at = 2;
    // Four bytes must remain, as the marker and the length are read before the length can be
    // checked.
    while (at + 4 <= jpeg.size()) {
        if (byteAt(jpeg, at) != 0xFF)
            return std::nullopt;
        const int marker = byteAt(jpeg, at + 1);
        const int length = be16(jpeg, at + 2);
        // The length includes its own two bytes but not the marker, so less than 2 is malformed.
        // The second test keeps the payload from being cut off silently by mid().
        if (length < 2 || at + 2 + length > jpeg.size())
            return std::nullopt;
        segments.push_back({ marker, jpeg.mid(at + 4, length - 2) });
        // Compressed data without length fields follows the scan header, so the walk cannot go on
        // past it. This is the one successful way out; running out of bytes first yields nullopt.
        if (marker == 0xDA) // start of scan
            return segments;
        // Skips the two marker bytes and the length: a segment at 2 with length 16 is followed by
        // one at 20.
        at += 2 + length;
    }
    return std::nullopt;
}

} // namespace

TEST(BackgroundPicture, IsABaselineJfifJpegWithChromaHalvedBothWays)
{
    const QByteArray jpeg = readEmbedded(BackgroundPicturePath);
    ASSERT_EQ(jpeg.size(), 27496);
    EXPECT_EQ(jpeg.right(2), QByteArray("\xFF\xD9", 2)) << "ends with EOI";

    const auto segments = jpegHeaderSegments(jpeg);
    ASSERT_TRUE(segments.has_value());
    ASSERT_FALSE(segments->empty());

    const JpegSegment &app0 = segments->front();
    ASSERT_EQ(app0.marker, 0xE0) << "the JFIF segment comes first";
    // The last read below takes bytes 10 and 11 of the payload.
    ASSERT_GE(app0.payload.size(), 12);
    // The length is given because the identifier includes its closing zero byte, at which a plain
    // string conversion would stop.
    EXPECT_EQ(app0.payload.left(5), QByteArray("JFIF\0", 5));
    EXPECT_EQ(byteAt(app0.payload, 7), 1) << "density in dots per inch";
    EXPECT_EQ(be16(app0.payload, 8), 96);
    EXPECT_EQ(be16(app0.payload, 10), 96);

    std::vector<int> frameMarkers;
    // Points into the vector of segments, which stays unchanged for the rest of the test.
    const JpegSegment *frame = nullptr;
    for (const JpegSegment &s : *segments) {
        // SOF0 to SOF15, less DHT (C4), JPG (C8) and DAC (CC).
        if (s.marker >= 0xC0 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8
            && s.marker != 0xCC) {
            frameMarkers.push_back(s.marker);
            frame = &s;
        }
    }
    // Comparing the whole list demands exactly one frame, which also ensures that the pointer is
    // set before it is used.
    ASSERT_EQ(frameMarkers, std::vector<int> { 0xC0 }) << "one baseline frame, nothing progressive";
    // Six bytes of fixed fields, then three bytes for each of three components: an identifier, the
    // sampling factors and a quantisation table number.
    ASSERT_EQ(frame->payload.size(), 6 + 3 * 3);
    EXPECT_EQ(byteAt(frame->payload, 0), 8) << "bits per sample";
    EXPECT_EQ(be16(frame->payload, 1), 396) << "height";
    EXPECT_EQ(be16(frame->payload, 3), 461) << "width";
    EXPECT_EQ(byteAt(frame->payload, 5), 3) << "components";
    // The upper four bits are the horizontal factor, the lower four the vertical one. With 2 x 2
    // here and 1 x 1 for both chroma components, chroma has half the resolution in each direction.
    EXPECT_EQ(byteAt(frame->payload, 6 + 1), 0x22) << "luminance sampled 2 x 2";
    EXPECT_EQ(byteAt(frame->payload, 9 + 1), 0x11);
    EXPECT_EQ(byteAt(frame->payload, 12 + 1), 0x11);
}

TEST(BackgroundPicture, DecodesAt461By396)
{
    const QImage picture = backgroundPicture();
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.size(), QSize(461, 396));
    EXPECT_FALSE(picture.hasAlphaChannel());
}

// Checks the decoded pixels, as lossy compression can shift colours. A distance equal to
// NearPureBlue still passes, and the first pixel that is too close ends the test, so one bad area
// does not print thousands of failures.
TEST(BackgroundPicture, HasNoPixelNearPureBlue)
{
    const QImage picture = backgroundPicture();
    ASSERT_FALSE(picture.isNull());
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb c = picture.pixel(x, y);
            ASSERT_GE(distanceFromPureBlue(c), NearPureBlue)
                << describe(QPoint(x, y)) << " is " << describe(c);
        }
    }
}

TEST(BackgroundPicture, DrawsEachElementWhereItsControlLies)
{
    const QImage picture = backgroundPicture();
    // The points below are fixed coordinates for this size, reaching x = 460 and y = 395; in a
    // smaller picture they would fall outside.
    ASSERT_EQ(picture.size(), QSize(461, 396));

    enum Kind {
        Body, // the light blue-grey body
        Blue, // the title strip
        Dark, // the outer edge
        Bright, // a white glyph
        DarkerThan, // a line against what lies next to it
    };
    struct Case
    {
        const char *name;
        QPoint at;
        Kind kind;
        // Read for DarkerThan alone; the other kinds leave it at (0, 0).
        QPoint reference = {};
    };
    // Frame and button lines are sampled a few pixels from their reference point. For the frames
    // the reference lies inside, such as x = 20 for the line at 14; for the button it lies
    // outside, such as 320 for the line at 326.
    const Case cases[] = {
        { "body left of the frames", { 7, 120 }, Body },
        { "body below the title strip", { 230, 36 }, Body },
        { "body between the frames", { 230, 195 }, Body },
        { "body in the panel's free area", { 160, 365 }, Body },
        { "body right of the convert button", { 452, 360 }, Body },
        { "title strip, top row", { 230, 1 }, Blue },
        { "title strip, middle", { 250, 15 }, Blue },
        { "title strip, last row", { 230, 30 }, Blue },
        { "title strip under the close glyph", { 441, 24 }, Blue },
        { "outer edge, left", { 0, 200 }, Dark },
        { "outer edge, right", { 460, 200 }, Dark },
        { "outer edge, bottom", { 230, 395 }, Dark },
        { "outer edge, bottom left corner", { 0, 395 }, Dark },
        { "close glyph", { 441, 7 }, Bright },
        { "divider left of minimise", { 366, 8 }, DarkerThan, { 362, 8 } },
        { "divider between minimise and maximise", { 394, 8 }, DarkerThan, { 388, 8 } },
        { "divider between maximise and close", { 422, 8 }, DarkerThan, { 416, 8 } },
        { "input frame, left", { 14, 120 }, DarkerThan, { 20, 120 } },
        { "input frame, right", { 445, 120 }, DarkerThan, { 440, 120 } },
        { "input frame, top", { 230, 55 }, DarkerThan, { 230, 60 } },
        { "input frame, bottom", { 230, 182 }, DarkerThan, { 230, 176 } },
        { "output frame, left", { 14, 270 }, DarkerThan, { 20, 270 } },
        { "output frame, right", { 445, 270 }, DarkerThan, { 440, 270 } },
        { "output frame, top", { 230, 207 }, DarkerThan, { 230, 212 } },
        { "output frame, bottom", { 230, 334 }, DarkerThan, { 230, 328 } },
        { "convert button, left", { 326, 360 }, DarkerThan, { 320, 360 } },
        { "convert button, right", { 445, 360 }, DarkerThan, { 452, 360 } },
        { "convert button, top", { 340, 343 }, DarkerThan, { 340, 338 } },
        { "convert button, bottom", { 340, 374 }, DarkerThan, { 340, 380 } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QRgb px = picture.pixel(c.at);
        const std::string seen = describe(c.at) + " is " + describe(px);
        switch (c.kind) {
        case Body:
            // The tolerance of 8 accepts red from 222 to 238 and leaves room for compression
            // noise.
            EXPECT_NEAR(qRed(px), 230, 8) << seen;
            EXPECT_NEAR(qGreen(px), 244, 8) << seen;
            EXPECT_NEAR(qBlue(px), 250, 8) << seen;
            break;
        case Blue:
            // Compares channels with each other rather than with a fixed colour, so the strip may
            // vary in brightness from row to row.
            EXPECT_GT(qBlue(px), qRed(px) + 60) << seen;
            EXPECT_GT(qBlue(px), qGreen(px) + 20) << seen;
            break;
        case Dark:
            EXPECT_LT(luma(px), 120) << seen;
            break;
        case Bright:
            EXPECT_GT(luma(px), 200) << seen;
            break;
        case DarkerThan:
            const QRgb ref = picture.pixel(c.reference);
            // The line must be darker by more than 30: at a luma of 150, the pixel beside it needs
            // at least 181.
            EXPECT_LT(luma(px) + 30, luma(ref))
                << seen << ", beside " << describe(c.reference) << " " << describe(ref);
            break;
        }
    }
}

// Scans the full rectangles, since a single stray pixel of a frame or heading would break the
// white area.
TEST(BackgroundPicture, IsWhiteWhereTheTextBoxesLie)
{
    const QImage picture = backgroundPicture();
    ASSERT_EQ(picture.size(), QSize(461, 396));
    const struct
    {
        const char *name;
        // Built from two corner points, both of which belong to the rectangle: x from 18 to 442 is
        // 425 pixels. The loops below therefore include right() and bottom().
        QRect box;
    } boxes[] = {
        { "Text1", QRect(QPoint(18, 58), QPoint(442, 178)) },
        { "Text2", QRect(QPoint(18, 210), QPoint(442, 330)) },
    };
    for (const auto &b : boxes) {
        SCOPED_TRACE(b.name);
        for (int y = b.box.top(); y <= b.box.bottom(); ++y) {
            for (int x = b.box.left(); x <= b.box.right(); ++x) {
                const QRgb px = picture.pixel(x, y);
                // Testing the smallest channel rejects tints as well as greys; 244 instead of 255
                // allows for lossy compression.
                ASSERT_GE(qMin(qRed(px), qMin(qGreen(px), qBlue(px))), 244)
                    << describe(QPoint(x, y)) << " is " << describe(px);
            }
        }
    }
}

// Checks two things for each heading: dark text exists inside its box, and nothing dark lies in
// the margin around it.
TEST(BackgroundPicture, DrawsTextOnlyInsideTheHeadingsAndTheButton)
{
    const QImage picture = backgroundPicture();
    ASSERT_EQ(picture.size(), QSize(461, 396));
    const struct
    {
        const char *name;
        QRect box;
        QRect around; // where nothing but the body may lie
    } headings[] = {
        { "input heading", QRect(QPoint(18, 39), QPoint(59, 49)), QRect(QPoint(15, 36), QPoint(70, 52)) },
        { "output heading", QRect(QPoint(18, 190), QPoint(83, 200)),
            QRect(QPoint(15, 187), QPoint(94, 203)) },
    };
    for (const auto &h : headings) {
        SCOPED_TRACE(h.name);
        // Starts at the brightest value, so a box without dark pixels fails the check after the
        // loops.
        int darkest = 255;
        for (int y = h.around.top(); y <= h.around.bottom(); ++y) {
            for (int x = h.around.left(); x <= h.around.right(); ++x) {
                const QRgb px = picture.pixel(x, y);
                // Pixels in the box can have any brightness and merely feed the minimum; those in
                // the margin must be light. The body colour, about (230, 244, 250), has a luma of
                // 240, well above the limit of 200.
                if (h.box.contains(x, y))
                    darkest = qMin(darkest, luma(px));
                else
                    ASSERT_GT(luma(px), 200) << describe(QPoint(x, y)) << " is " << describe(px);
            }
        }
        EXPECT_LT(darkest, 120) << "the heading's text";
    }

    // The caption of the button: white text on the blue fill.
    int brightest = 0;
    // The area lies well inside the button's outline, which runs from 326 to 445 and from 343 to
    // 374, so the light body around the button cannot supply the bright pixel.
    for (int y = 350; y <= 368; ++y)
        for (int x = 360; x <= 412; ++x)
            brightest = qMax(brightest, luma(picture.pixel(x, y)));
    EXPECT_GT(brightest, 220);
}

TEST(WindowIcon, IsOne32x32ImageOf24BitsWithAClearMask)
{
    const QByteArray ico = readEmbedded(WindowIconPath);
    // 22 bytes of directory, 40 of header, 32 * 32 * 3 = 3072 of colours and 32 * 4 = 128 of mask
    // add up to 3262.
    ASSERT_EQ(ico.size(), 3262);
    EXPECT_EQ(le16(ico, 0), 0);
    EXPECT_EQ(le16(ico, 2), 1) << "icon";
    EXPECT_EQ(le16(ico, 4), 1) << "images";

    EXPECT_EQ(byteAt(ico, 6), 32);
    EXPECT_EQ(byteAt(ico, 7), 32);
    EXPECT_EQ(byteAt(ico, 8), 0) << "no palette";
    EXPECT_EQ(le16(ico, 10), 1) << "planes";
    EXPECT_EQ(le16(ico, 12), 24) << "bits per pixel";
    EXPECT_EQ(le32(ico, 14), 3262 - 22);
    EXPECT_EQ(le32(ico, 18), 22);

    const qsizetype bmp = 22;
    EXPECT_EQ(le32(ico, bmp), 40) << "a bitmap, not PNG data";
    EXPECT_EQ(le32(ico, bmp + 4), 32);
    EXPECT_EQ(le32(ico, bmp + 8), 64) << "colours and mask";
    EXPECT_EQ(le16(ico, bmp + 14), 24);
    EXPECT_EQ(le32(ico, bmp + 16), 0) << "uncompressed";

    // The mask follows the colours directly, as 24-bit images have no palette here; rows of 96
    // bytes need no padding either. It starts at 22 + 40 + 3072 = 3134.
    const qsizetype mask = bmp + 40 + 32 * 32 * 3;
    // mid() without a length runs to the end of the file, so this also shows that nothing follows
    // the 128 mask bytes.
    EXPECT_EQ(ico.mid(mask), QByteArray(32 * 4, '\0')) << "every pixel opaque";
}

// Decodes the icon in two ways, straight from the resource and through windowIcon(), and expects
// opaque pixels from both.
TEST(WindowIcon, DecodesFullyOpaque)
{
    const QImage fromFile(QStringView(WindowIconPath).toString(), "ICO");
    // Fails here if the file could not be read, because a null image has no such size; the pixel
    // loops rely on it.
    ASSERT_EQ(fromFile.size(), QSize(32, 32));

    const QIcon icon = windowIcon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_TRUE(icon.availableSizes().contains(QSize(32, 32)));
    const QImage shown = icon.pixmap(QSize(32, 32)).toImage();
    ASSERT_EQ(shown.size(), QSize(32, 32));

    for (const QImage &image : { fromFile, shown }) {
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                ASSERT_EQ(qAlpha(image.pixel(x, y)), 255) << describe(QPoint(x, y));
    }
    // Opaque pixels alone would not show that both are the same picture, so one pixel in the
    // middle is compared by colour.
    EXPECT_EQ(shown.pixel(16, 16), fromFile.pixel(16, 16));
}

TEST(HandCursor, FileHoldsOne32x32TwoColourImage)
{
    const QByteArray cur = readEmbedded(HandCursorPath);
    ASSERT_EQ(cur.size(), 326);
    EXPECT_EQ(le16(cur, 2), 2) << "cursor";
    EXPECT_EQ(le16(cur, 4), 1) << "images";
    EXPECT_EQ(byteAt(cur, 6), 32);
    EXPECT_EQ(byteAt(cur, 7), 32);
    EXPECT_EQ(byteAt(cur, 8), 2) << "colours";
    // The same offsets hold planes and bits per pixel in the icon test; in a cursor they are the
    // hot spot.
    EXPECT_EQ(le16(cur, 10), 6) << "hot spot x";
    EXPECT_EQ(le16(cur, 12), 0) << "hot spot y";

    // Follows the offset stored in the directory entry instead of assuming 22.
    const qsizetype bmp = le32(cur, 18);
    EXPECT_EQ(le16(cur, bmp + 14), 1) << "bits per pixel";
    // The palette comes right after the 40-byte header. Its entries are stored as B, G, R, 0, so
    // reading them low byte first gives 0xRRGGBB, with index 0 black and index 1 white.
    EXPECT_EQ(le32(cur, bmp + 40), 0x000000) << "black";
    EXPECT_EQ(le32(cur, bmp + 44), 0xFFFFFF) << "white";
}

TEST(HandCursor, DecodesToABlackAndWhiteHandOnATransparentSurround)
{
    const CursorImage hand = readCursorFile(readEmbedded(HandCursorPath));
    ASSERT_EQ(hand.image.size(), QSize(32, 32));
    EXPECT_EQ(hand.hotSpot, QPoint(6, 0));
    // A hot spot on a transparent pixel would make the cursor click beside the drawn hand.
    EXPECT_EQ(qAlpha(hand.image.pixel(hand.hotSpot)), 255) << "the fingertip";
    for (const QPoint corner : { QPoint(0, 0), QPoint(31, 0), QPoint(0, 31), QPoint(31, 31) })
        EXPECT_EQ(qAlpha(hand.image.pixel(corner)), 0) << describe(corner);

    std::map<QRgb, int> colours;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            ++colours[hand.image.pixel(x, y)];
    // Must come before the lookups below: operator[] on a map inserts a missing colour with count
    // 0, which would raise the size. The three are transparent black, opaque black and opaque
    // white.
    EXPECT_EQ(colours.size(), 3u);
    EXPECT_GT(colours[qRgba(0, 0, 0, 0)], 0);
    EXPECT_GT(colours[qRgb(0, 0, 0)], 0);
    EXPECT_GT(colours[qRgb(255, 255, 255)], colours[qRgb(0, 0, 0)]) << "a white hand outlined in black";
}

TEST(HandCursor, PointsWithTheFingertip)
{
    const QCursor &cursor = handCursor();
    EXPECT_EQ(cursor.shape(), Qt::BitmapCursor);
    EXPECT_EQ(cursor.hotSpot(), QPoint(6, 0));
    EXPECT_EQ(cursor.pixmap().size(), QSize(32, 32));
    // Compares addresses, so a function that built a new cursor for each call would fail even if
    // the cursors looked alike.
    EXPECT_EQ(&handCursor(), &cursor) << "built once";
}
