#pragma once

// The main window keys out pure blue: its skin must keep clear of it.
#include <QRgb>

#include <cmath>

namespace vessaro::test {

// No pixel of the background may lie closer than this to pure blue.
inline constexpr double NearPureBlue = 96;

// Distance in RGB space from pure blue.
inline double distanceFromPureBlue(QRgb c)
{
    const double r = qRed(c), g = qGreen(c), b = 255 - qBlue(c);
    return std::sqrt(r * r + g * g + b * b);
}

} // namespace vessaro::test
