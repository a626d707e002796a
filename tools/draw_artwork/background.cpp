/*
 * Paints the main window's skin with QPainter and packs a finished picture as a JPEG of a
 * prescribed size. The drawing helpers share one set of positions and colours and run in a fixed
 * order, because later elements cover parts of earlier ones. Text is placed by measuring the
 * pixels it really paints, not by font metrics, so it stays centred whichever face is installed.
 * The encoding step is separate and works on whatever picture it is given.
 */
#include "artwork.h"

#include <QBuffer>
#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::artwork {

namespace {

// Where the drawn elements lie, in pixels of the picture. The main window
// places its controls over them, so these positions must not move.
constexpr QSize PictureSize { 461, 396 };
// Rows 0 to 29 carry the gradient, row 30 the dark line, and row 31 the shadow below the strip.
constexpr int TitleStripLastRow = 30;
// Must equal the bottom of the three cell rectangles below, since the line closing the cells is
// painted on this row.
constexpr int CaptionCellsLastRow = 15;
// A QRect built from two points includes both, so this cell is 393 - 367 + 1 = 27 pixels wide.
constexpr QRect MinimiseCell { QPoint { 367, 0 }, QPoint { 393, 15 } };
constexpr QRect MaximiseCell { QPoint { 395, 0 }, QPoint { 421, 15 } };
constexpr QRect CloseCell { QPoint { 423, 0 }, QPoint { 459, 15 } };
// The one-pixel columns left free before each cell; a cell that moves needs its divider moved too.
constexpr int CellDividers[] = { 366, 394, 422 };
constexpr QRect InputHeading { QPoint { 18, 39 }, QPoint { 59, 49 } };
constexpr QRect InputFrame { QPoint { 14, 55 }, QPoint { 445, 182 } };
constexpr QRect OutputHeading { QPoint { 18, 190 }, QPoint { 83, 200 } };
// Same size as the input frame, 432 x 128, and both share their right edge, column 445, with the
// button.
constexpr QRect OutputFrame { QPoint { 14, 207 }, QPoint { 445, 334 } };
constexpr QRect ConvertButton { QPoint { 326, 343 }, QPoint { 445, 374 } };
constexpr QRect Logo { QPoint { 8, 6 }, QPoint { 26, 24 } };
constexpr int TitleTextLeft = 33;

const QColor Body { 230, 244, 250 };
const QColor OuterEdge { 46, 82, 116 };
const QColor TitleTop { 82, 154, 214 };
const QColor TitleBottom { 42, 110, 174 };
const QColor TitleBottomLine { 30, 86, 144 };
const QColor TitleShadow { 212, 228, 238 };
const QColor CellTop { 62, 132, 196 };
const QColor CellBottom { 46, 112, 176 };
const QColor CloseTop { 226, 104, 86 };
const QColor CloseBottom { 192, 64, 48 };
const QColor CellLine { 28, 78, 132 };
const QColor Glyph { 250, 252, 255 };
const QColor HeadingText { 38, 74, 110 };
const QColor FrameLine { 124, 158, 188 };
const QColor FrameInnerShade { 234, 240, 246 };
const QColor ButtonTop { 96, 170, 228 };
const QColor ButtonBottom { 44, 114, 180 };
const QColor ButtonLine { 30, 88, 148 };
const QColor ButtonHighlight { 160, 206, 240 };

// Sizes are in pixels, not points, so the text does not grow or shrink with the screen's
// resolution.
QFont chineseFont(int pixelSize, QFont::Weight weight)
{
    QFont font;
    // Debian's CJK faces; the first one installed wins.
    font.setFamilies({ u"Noto Sans CJK SC"_s, u"AR PL UMing CN"_s, u"WenQuanYi Zen Hei"_s });
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

void fillRows(QPainter &p, const QRect &rect, const QColor &top, const QColor &bottom)
{
    // bottom() is the last row inside the rectangle, so the gradient has to end one further down
    // to span the full height.
    QLinearGradient gradient(0, rect.top(), 0, rect.bottom() + 1);
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    p.fillRect(rect, gradient);
}

// The one-pixel border lies inside rect. Corner pixels are painted twice, so a translucent colour
// would come out stronger there; the callers pass opaque ones.
void outline(QPainter &p, const QRect &rect, const QColor &color)
{
    p.fillRect(QRect(rect.left(), rect.top(), rect.width(), 1), color);
    p.fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), color);
    p.fillRect(QRect(rect.left(), rect.top(), 1, rect.height()), color);
    p.fillRect(QRect(rect.right(), rect.top(), 1, rect.height()), color);
}

// The smallest rectangle holding the pixels that text paints.
QRect inkBounds(const QString &text, const QFont &font)
{
    const QFontMetrics metrics(font);
    // Four spare pixels on each side catch ink that reaches beyond the text's advance or line
    // height.
    QImage scratch(metrics.horizontalAdvance(text) + 8, metrics.height() + 8, QImage::Format_ARGB32);
    scratch.fill(Qt::transparent);
    QPainter p(&scratch);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(4, 4 + metrics.ascent(), text);
    p.end();
    QRect ink;
    // Pixels with an alpha of 24 or less are ignored, so faint antialiasing fringes don't widen
    // the box. Rows above the baseline come out negative, and text that paints nothing gives an
    // empty rectangle.
    for (int y = 0; y < scratch.height(); ++y)
        for (int x = 0; x < scratch.width(); ++x)
            if (qAlpha(scratch.pixel(x, y)) > 24)
                ink |= QRect(x - 4, y - 4 - metrics.ascent(), 1, 1);
    return ink; // relative to the baseline origin
}

// Draws text with its ink inside box: left-aligned, vertically centred,
// shrinking the font until it fits.
void drawFitted(QPainter &p, const QRect &box, const QString &text, QFont font, const QColor &color)
{
    QRect ink = inkBounds(text, font);
    // The font is a copy, so shrinking one heading leaves the caller's font at full size for the
    // next. At 6 pixels the loop gives up, and text still too large then runs over the box.
    while ((ink.width() > box.width() || ink.height() > box.height()) && font.pixelSize() > 6) {
        font.setPixelSize(font.pixelSize() - 1);
        ink = inkBounds(text, font);
    }
    const int x = box.left() - ink.left();
    // For a box on rows 39 to 49 and ink 9 high with top -8, y = 39 + 1 + 8 = 48, so the ink
    // covers rows 40 to 48.
    const int y = box.top() + (box.height() - ink.height()) / 2 - ink.top();
    p.setFont(font);
    p.setPen(color);
    p.drawText(x, y, text);
}

void drawTitleStrip(QPainter &p)
{
    const int right = PictureSize.width() - 1;
    fillRows(p, QRect(QPoint(0, 0), QPoint(right, TitleStripLastRow - 1)), TitleTop, TitleBottom);
    p.fillRect(QRect(0, TitleStripLastRow, PictureSize.width(), 1), TitleBottomLine);
    p.fillRect(QRect(0, TitleStripLastRow + 1, PictureSize.width(), 1), TitleShadow);

    // Saving and restoring keeps the antialiasing, wanted for the mark alone, from reaching later
    // drawing.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    drawMark(p, QRectF(Logo));
    p.restore();

    QFont title = chineseFont(15, QFont::Bold);
    const QRect ink = inkBounds(u"Vessaro"_s, title);
    // Centres the ink on rows 0 to 30: ink 11 high with top -11 gives 10 + 11 = 21, leaving ten
    // rows free above and below.
    const int baseline = (TitleStripLastRow + 1 - ink.height()) / 2 - ink.top();
    p.setFont(title);
    // The translucent shadow goes first, one pixel right and down, so that the light text covers
    // it.
    p.setPen(QColor(24, 70, 120, 150));
    p.drawText(TitleTextLeft + 1, baseline + 1, u"Vessaro"_s);
    p.setPen(Glyph);
    p.drawText(TitleTextLeft, baseline, u"Vessaro"_s);
}

void drawCaptionCells(QPainter &p)
{
    fillRows(p, MinimiseCell, CellTop, CellBottom);
    fillRows(p, MaximiseCell, CellTop, CellBottom);
    fillRows(p, CloseCell, CloseTop, CloseBottom);
    for (const int x : CellDividers)
        p.fillRect(QRect(x, 0, 1, CaptionCellsLastRow + 1), CellLine);
    // Painted after the gradients, because it replaces the last row of each cell.
    p.fillRect(
        QRect(QPoint(CellDividers[0], CaptionCellsLastRow), QPoint(CloseCell.right(), CaptionCellsLastRow)),
        CellLine);
    // A lighter line under each cell's top keeps the glyph row from looking flat.
    for (const QRect &cell : { MinimiseCell, MaximiseCell, CloseCell })
        p.fillRect(QRect(cell.left(), 0, cell.width(), 1), QColor(255, 255, 255, 40));

    // 15 / 2 gives 7, which puts the minimise bar on rows 10 and 11 and the maximise window on
    // rows 3 to 10.
    const int middle = CaptionCellsLastRow / 2;
    // Minimise: a bar near the bottom.
    const int minX = MinimiseCell.center().x();
    p.fillRect(QRect(minX - 4, middle + 3, 9, 2), Glyph);
    // Maximise: a window with a thick top.
    const int maxX = MaximiseCell.center().x();
    const QRect frame(maxX - 4, middle - 4, 9, 8);
    outline(p, frame, Glyph);
    p.fillRect(QRect(frame.left(), frame.top() + 1, frame.width(), 1), Glyph);
    // Close: a cross.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Glyph, 1.8, Qt::SolidLine, Qt::RoundCap));
    // Antialiased lines use coordinates at pixel edges, so the centre may be fractional: 423 + 37
    // / 2.0 = 441.5 across and 7.75 down.
    const QPointF c(CloseCell.left() + CloseCell.width() / 2.0, (CaptionCellsLastRow + 0.5) / 2.0);
    const qreal r = 3.6;
    p.drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
    p.drawLine(c + QPointF(-r, r), c + QPointF(r, -r));
    p.restore();
}

void drawFrame(QPainter &p, const QRect &frame)
{
    p.fillRect(frame, Qt::white);
    outline(p, frame, FrameLine);
    // A faint inner shade along the top and left, outside the text box.
    p.fillRect(QRect(frame.left() + 1, frame.top() + 1, frame.width() - 2, 1), FrameInnerShade);
    p.fillRect(QRect(frame.left() + 1, frame.top() + 1, 1, frame.height() - 2), FrameInnerShade);
}

void drawConvertButton(QPainter &p)
{
    const QRect inside = ConvertButton.adjusted(1, 1, -1, -1);
    fillRows(p, inside, ButtonTop, ButtonBottom);
    p.fillRect(QRect(inside.left(), inside.top(), inside.width(), 1), ButtonHighlight);
    outline(p, ConvertButton, ButtonLine);
    // Softened corners.
    const QColor corner = QColor::fromRgbF((ButtonLine.redF() + Body.redF()) / 2,
        (ButtonLine.greenF() + Body.greenF()) / 2, (ButtonLine.blueF() + Body.blueF()) / 2);
    // Has to follow the outline, whose four corner pixels it replaces with the average of border
    // and body colour.
    for (const QPoint &pt : { ConvertButton.topLeft(), ConvertButton.topRight(), ConvertButton.bottomLeft(),
             ConvertButton.bottomRight() })
        p.fillRect(QRect(pt, QSize(1, 1)), corner);

    const QString caption = u"转换"_s;
    QFont font = chineseFont(15, QFont::Bold);
    // Set before measuring, so the ink includes the gap between the characters. The spacing added
    // after the last one paints nothing and therefore doesn't pull the caption off centre.
    font.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    const QRect ink = inkBounds(caption, font);
    const int x = inside.left() + (inside.width() - ink.width()) / 2 - ink.left();
    const int y = inside.top() + (inside.height() - ink.height()) / 2 - ink.top();
    p.setFont(font);
    p.setPen(QColor(20, 64, 112, 140));
    p.drawText(x + 1, y + 1, caption);
    p.setPen(Glyph);
    p.drawText(x, y, caption);
}

// Runs last, because the title strip spans the full width and would cover the side lines. The top
// row gets no line and keeps the title colours.
void drawOuterEdge(QPainter &p)
{
    const int right = PictureSize.width() - 1;
    const int bottom = PictureSize.height() - 1;
    p.fillRect(QRect(0, 0, 1, PictureSize.height()), OuterEdge);
    p.fillRect(QRect(right, 0, 1, PictureSize.height()), OuterEdge);
    p.fillRect(QRect(0, bottom, PictureSize.width(), 1), OuterEdge);
}

} // namespace

QString chineseFontFamily()
{
    // QFontInfo reports the face font matching really chose, so with none of the requested
    // families installed this names the substitute.
    return QFontInfo(chineseFont(12, QFont::Normal)).family();
}

QImage drawBackground()
{
    QImage picture(PictureSize, QImage::Format_RGB32);
    picture.setDotsPerMeterX(3780); // 96 dpi
    picture.setDotsPerMeterY(3780);
    // A new QImage holds uninitialised pixels, so the fill must come before any drawing.
    picture.fill(Body);

    QPainter p(&picture);
    drawTitleStrip(p);
    drawCaptionCells(p);

    p.setRenderHint(QPainter::TextAntialiasing);
    const QFont heading = chineseFont(12, QFont::Normal);
    drawFitted(p, InputHeading, u"长网址："_s, heading, HeadingText);
    drawFrame(p, InputFrame);
    drawFitted(p, OutputHeading, u"生成的短网址："_s, heading, HeadingText);
    drawFrame(p, OutputFrame);
    drawConvertButton(p);
    drawOuterEdge(p);
    p.end();
    return picture;
}

QByteArray encodeBackground(const QImage &picture, qsizetype fileSize)
{
    constexpr int CommentOverhead = 4; // marker and length
    // Goes down from the best quality and keeps the first result that leaves room for the comment
    // segment, if only an empty one.
    for (int quality = 100; quality >= 50; --quality) {
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(quality);
        if (!writer.write(picture))
            return {};
        if (jpeg.size() + CommentOverhead > fileSize)
            continue;

        // The comment goes right after the JFIF segment, which must stay first.
        if (!jpeg.startsWith("\xFF\xD8\xFF\xE0"))
            return {};
        // The segment's big-endian length counts its own two bytes but not the marker. Adding 4,
        // for the start-of-image and segment markers, gives the first byte behind it: a length of
        // 16 puts the comment at offset 20.
        const int app0Length = (uchar(jpeg[4]) << 8) | uchar(jpeg[5]);
        const qsizetype at = 4 + app0Length;
        // With fileSize 60000 and a JPEG of 59000 bytes, the payload is 996; the length field then
        // holds 998, written as 03 E6.
        const qsizetype payload = fileSize - jpeg.size() - CommentOverhead;
        // The 16-bit length includes itself, so one comment can fill at most 65533 bytes. A wider
        // gap ends the search, as lower qualities generally only widen it.
        if (payload + 2 > 0xFFFF)
            return {};
        QByteArray text = QByteArrayLiteral("Vessaro");
        // The last argument allows truncation, so a payload shorter than the text still gets
        // exactly that many bytes.
        text = text.leftJustified(payload, ' ', true);
        QByteArray comment("\xFF\xFE", 2);
        comment.append(char((payload + 2) >> 8)).append(char((payload + 2) & 0xFF)).append(text);
        jpeg.insert(at, comment);
        return jpeg;
    }
    // Reached when even quality 50 gives too large a file.
    return {};
}

} // namespace vessaro::artwork
