/*
 * Encodes text as a QR code and draws it as SVG or PNG. qrModules produces a square grid of dark
 * and light modules, and qrSvg and qrPng each draw from that grid without encoding again. Both add
 * the same quiet margin on all four sides and use the same scale, so the two images have equal
 * sides in pixels. A failure in the encoder or in libpng reaches the caller as std::runtime_error.
 */
#include "api/qr_code.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vessaro::server {

QrModules qrModules(std::string_view text)
{
    // Version 0 lets the library pick the smallest symbol that fits. The unique_ptr frees the
    // symbol on every way out, a throwing resize included.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(
            int(text.size()), reinterpret_cast<const unsigned char *>(text.data()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code)
        throw std::runtime_error(std::string("the QR code could not be drawn: ") + std::strerror(errno));
    QrModules modules;
    modules.width = code->width;
    // Modules lie row by row, width of them to a row, one byte each in the library's data.
    modules.dark.resize(std::size_t(code->width) * std::size_t(code->width));
    for (std::size_t i = 0; i < modules.dark.size(); ++i)
        modules.dark[i] = (code->data[i] & 1) != 0; // the lowest bit: dark
    return modules;
}

std::string qrSvg(const QrModules &modules)
{
    // The viewBox is measured in modules and only width and height in pixels, so the path below
    // needs no scaling.
    const int size = modules.width + 2 * kQrQuietModules;
    const std::string side = std::to_string(size);
    const std::string pixels = std::to_string(size * kQrPixelsPerModule);
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\""
        + pixels + "\" height=\"" + pixels + "\" viewBox=\"0 0 " + side + " " + side
        + "\" shape-rendering=\"crispEdges\">\n<rect width=\"" + side + "\" height=\"" + side
        + "\" fill=\"#ffffff\"/>\n<path fill=\"#000000\" d=\"";
    // One subpath per run of dark modules in a row.
    for (int y = 0; y < modules.width; ++y) {
        for (int x = 0; x < modules.width;) {
            if (!modules.at(x, y)) {
                ++x;
                continue;
            }
            int run = 1;
            // The width test comes before at(), so a run ends at the row's edge.
            while (x + run < modules.width && modules.at(x + run, y))
                ++run;
            // A run of 7 gives "h7v1h-7z": right 7, down 1, back 7, then closed up the left side.
            svg += "M" + std::to_string(x + kQrQuietModules) + " " + std::to_string(y + kQrQuietModules) + "h"
                + std::to_string(run) + "v1h-" + std::to_string(run) + "z";
            x += run;
        }
    }
    svg += "\"/>\n</svg>\n";
    return svg;
}

namespace {

void appendToString(png_structp png, png_bytep data, png_size_t length)
{
    static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<const char *>(data), length);
}

// libpng reports a failure by longjmp: this frame holds nothing with a
// destructor, so the jump skips none.
bool writeGreyPng(std::string *out, png_bytep *rows, png_uint_32 size)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    // setjmp returns 0 at first; an error in a later libpng call lands here again with another
    // value. Neither png nor info is assigned after this point, so both still hold what must be
    // destroyed.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, appendToString, nullptr);
    png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Only the pointers are handed over: the pixel rows must live until png_write_png returns.
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

std::string qrPng(const QrModules &modules)
{
    const int size = (modules.width + 2 * kQrQuietModules) * kQrPixelsPerModule;
    // Every pixel starts white, so the loop writes dark ones only and the margin needs no drawing.
    std::vector<std::vector<png_byte>> rows(std::size_t(size), std::vector<png_byte>(std::size_t(size), 255));
    for (int y = 0; y < size; ++y) {
        const int my = y / kQrPixelsPerModule - kQrQuietModules;
        for (int x = 0; x < size; ++x) {
            const int mx = x / kQrPixelsPerModule - kQrQuietModules;
            // In the margin mx or my is negative or at least the width; testing that first keeps
            // at() inside the grid.
            if (mx >= 0 && my >= 0 && mx < modules.width && my < modules.width && modules.at(mx, my))
                rows[std::size_t(y)][std::size_t(x)] = 0;
        }
    }
    std::vector<png_bytep> pointers;
    for (auto &row : rows)
        pointers.push_back(row.data());

    std::string out;
    if (!writeGreyPng(&out, pointers.data(), png_uint_32(size)))
        throw std::runtime_error("the QR code's PNG could not be written");
    return out;
}

} // namespace vessaro::server
