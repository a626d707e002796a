#pragma once

// What the URL parser and the host parser share, and nothing outside url/
// includes: the input as code points with their positions, the classes of
// characters the URL Standard names, UTF-8 in and out, and how a refusal shows
// a character. Small and hot, so inline.

#include "url/whatwg_url.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vessaro::url::detail {

// A code point and where it stood in the input (counted from 1).
struct Char
{
    char32_t c;
    std::uint32_t position; // eight bytes a character: the parser walks arrays of them
};
using Text = std::vector<Char>;

// Why a part of the URL is not what it must be.
struct Failure
{
    std::string why;
};

// Past the end of the input, and a malformed UTF-8 sequence.
inline constexpr char32_t kEnd = 0xFFFFFFFF;

inline bool isAsciiAlpha(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool isAsciiDigit(char32_t c)
{
    return c >= '0' && c <= '9';
}
inline bool isAsciiHexDigit(char32_t c)
{
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char32_t asciiLower(char32_t c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}
inline int hexValue(char32_t c)
{
    if (isAsciiDigit(c))
        return int(c - '0');
    return int(asciiLower(c) - 'a' + 10);
}
// C0 controls, DEL and C1 controls: refused anywhere inside a URL.
inline bool isControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The UTF-8 bytes of c in out; returns how many.
inline std::size_t utf8Bytes(char32_t c, char *out)
{
    if (c < 0x80) {
        out[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = char(0xC0 | (c >> 6));
        out[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = char(0xE0 | (c >> 12));
        out[1] = char(0x80 | ((c >> 6) & 0x3F));
        out[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (c >> 18));
    out[1] = char(0x80 | ((c >> 12) & 0x3F));
    out[2] = char(0x80 | ((c >> 6) & 0x3F));
    out[3] = char(0x80 | (c & 0x3F));
    return 4;
}

inline void appendUtf8(std::string &out, char32_t c)
{
    char bytes[4];
    out.append(bytes, utf8Bytes(c, bytes));
}

// Decodes one UTF-8 sequence at bytes[i]; advances i. Returns kEnd for a
// malformed sequence (overlong forms and surrogates included).
inline char32_t decodeUtf8At(std::string_view bytes, std::size_t &i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length;
    char32_t c;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, c = lead & 0x07, minimum = 0x10000;
    } else {
        return kEnd;
    }
    if (i + length > bytes.size())
        return kEnd;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return kEnd;
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return kEnd;
    i += length;
    return c;
}

inline std::string hex4(char32_t c)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", unsigned(c));
    return buffer;
}

// How a message shows a character.
inline std::string describe(char32_t c)
{
    switch (c) {
    case '\t':
        return "a tab (U+0009)";
    case '\n':
        return "a line feed (U+000A)";
    case '\r':
        return "a carriage return (U+000D)";
    case ' ':
        return "' ' (a space)";
    default:
        break;
    }
    if (isControl(c))
        return "the control character " + hex4(c);
    std::string out = "'";
    appendUtf8(out, c);
    out += "'";
    if (c >= 0x80)
        out += " (" + hex4(c) + ")";
    return out;
}

inline std::string at(std::size_t position)
{
    return " at position " + std::to_string(position);
}

inline RefusedUrl refuse(Refusal reason, std::string message)
{
    return { reason, std::move(message) };
}

} // namespace vessaro::url::detail
