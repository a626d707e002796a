#pragma once

// A short URL drawn as a QR code: the modules from libqrencode, drawn as SVG
// (one path, runs of dark modules) or as PNG (libpng, grey, 8 pixels a module),
// each with the quiet zone of four modules readers expect.

#include <string>
#include <string_view>
#include <vector>

namespace vessaro::server {

inline constexpr int kQrQuietModules = 4;
inline constexpr int kQrPixelsPerModule = 8;

// The symbol's modules, without the quiet zone: width x width, row by row.
struct QrModules
{
    int width = 0;
    std::vector<bool> dark;

    bool at(int x, int y) const { return dark[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
};

// The modules of text as bytes (8-bit mode, error correction M: a printed code
// still reads with a smudge). Throws std::runtime_error when libqrencode
// cannot draw it (text too long for any version).
QrModules qrModules(std::string_view text);

std::string qrSvg(const QrModules &modules);
std::string qrPng(const QrModules &modules);

} // namespace vessaro::server
