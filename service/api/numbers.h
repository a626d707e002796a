#pragma once

// Numbers an operator writes: settings, command lines, the admin page's forms.
// The whole text is the number, in decimal, as std::from_chars reads it: no
// spaces, no plus sign, no minus sign for an unsigned type, and a
// floating-point number is finite ("nan" and "inf" are refused).

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace vessaro::server {

// The number text holds when it lies from least to most; otherwise nothing.
template <typename T>
std::optional<T> parseNumber(
    std::string_view text, T least = std::numeric_limits<T>::lowest(), T most = std::numeric_limits<T>::max())
{
    T value {};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value))
            return std::nullopt;
    }
    if (value < least || value > most)
        return std::nullopt;
    return value;
}

} // namespace vessaro::server
