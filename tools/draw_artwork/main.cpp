// Draws the program's images and writes them into the resources folder given
// on the command line.
#include "artwork.h"
#include "color_key.h"

#include <QBuffer>
#include <QDir>
#include <QGuiApplication>
#include <QSaveFile>

#include <cstdio>

using namespace Qt::Literals::StringLiterals;
using namespace vessaro::artwork;

namespace {

// The size the background's JPEG file is padded to.
constexpr qsizetype BackgroundFileSize = 27496;
// The background must stay clear of the main window's colour key even after
// JPEG rounding; the tests allow less than this.
constexpr double BlueMargin = 110;
// Raising the test threshold to 110 or more stops the build here, so the margin stays stricter
// than the one in the tests.
static_assert(BlueMargin > vessaro::test::NearPureBlue);

// QSaveFile collects the bytes in a temporary file and replaces the target only in commit(). After
// a failed open, a short write or a failed commit, an existing file at that path keeps its old
// content.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        std::fprintf(
            stderr, "draw-artwork: cannot write %s: %s\n", qPrintable(path), qPrintable(file.errorString()));
        return false;
    }
    std::printf("%s: %lld bytes\n", qPrintable(path), static_cast<long long>(bytes.size()));
    return true;
}

double closestToPureBlue(const QImage &image)
{
    double closest = 1e9;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            closest = qMin(closest, vessaro::test::distanceFromPureBlue(image.pixel(x, y)));
    return closest;
}

} // namespace

int main(int argc, char **argv)
{
    // Drawing needs fonts but no screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    // Read after the application object is built, when Qt has already removed its own options such
    // as -platform. The program name counts, so a size of 2 means one folder.
    const QStringList args = QGuiApplication::arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: draw-artwork <resources dir>\n");
        return 2;
    }
    const QDir dir(args.at(1));
    if (!dir.exists()) {
        std::fprintf(stderr, "draw-artwork: no such folder: %s\n", qPrintable(args.at(1)));
        return 2;
    }

    std::printf("Chinese text drawn in %s\n", qPrintable(chineseFontFamily()));
    const QByteArray background = encodeBackground(drawBackground(), BackgroundFileSize);
    if (background.isEmpty()) {
        std::fprintf(stderr, "draw-artwork: the background does not fit in %lld bytes\n",
            static_cast<long long>(BackgroundFileSize));
        return 1;
    }
    // Measured on the decoded JPEG, since lossy compression shifts the drawn colours. A closest
    // distance of 109.9 ends the run, 110.0 passes; nothing has been written yet at this point.
    const double blue = closestToPureBlue(QImage::fromData(background, "JPEG"));
    if (blue < BlueMargin) {
        std::fprintf(stderr, "draw-artwork: a background pixel lies %.1f from pure blue\n", blue);
        return 1;
    }
    std::printf("closest background pixel to pure blue: %.1f\n", blue);

    const QImage icon = drawIcon();
    QByteArray png;
    {
        // The buffer writes straight into png, and the block closes it before those bytes are
        // used.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        icon.save(&buffer, "PNG");
    }

    // The first failure skips the remaining files but leaves earlier ones replaced: if vessaro.png
    // fails, background.jpg and vessaro.ico are already new and hand.cur is untouched.
    const bool written = writeFile(dir.filePath(u"background.jpg"_s), background)
        && writeFile(dir.filePath(u"vessaro.ico"_s), encodeIconFile(icon))
        && writeFile(dir.filePath(u"vessaro.png"_s), png)
        && writeFile(dir.filePath(u"hand.cur"_s), encodeHandCursorFile());
    return written ? 0 : 1;
}
