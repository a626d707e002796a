#include "url/url_display.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace vessaro::url {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void appendEncoded(std::string &out, unsigned char byte)
{
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
}

void appendUtf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Characters that read as a URL's own '/', '?', '#' or '@', or as the lock
// a browser shows for https: decoded, they would tell another address.
bool looksLikeDelimiter(char32_t c)
{
    switch (c) {
    case 0x0338: // combining long solidus overlay
    case 0x2044: // fraction slash
    case 0x2215: // division slash
    case 0x2571:
    case 0x29F8: // big solidus
    case 0xFE56: // small question mark
    case 0xFE5F: // small number sign
    case 0xFE6B: // small commercial at
    case 0xFF03: // fullwidth number sign
    case 0xFF0F: // fullwidth solidus
    case 0xFF1F: // fullwidth question mark
    case 0xFF20: // fullwidth commercial at
    case 0x1F512: // lock
    case 0x1F513: // open lock
        return true;
    default:
        return false;
    }
}

bool safeToShow(char32_t c)
{
    if (c < 0x80 || looksLikeDelimiter(c))
        return false;
    switch (u_charType(UChar32(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR: // bidi controls, zero-width characters
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return false;
    default:
        break;
    }
    // Hangul fillers, variation selectors and the like: invisible.
    return !u_hasBinaryProperty(UChar32(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// The code point the UTF-8 bytes start with, and its length; none when they
// do not start with a well-formed sequence.
std::optional<std::pair<char32_t, std::size_t>> utf8At(
    std::basic_string_view<unsigned char> bytes, std::size_t i)
{
    const unsigned char lead = bytes[i];
    std::size_t length;
    char32_t c;
    char32_t least;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + length > bytes.size())
        return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((bytes[i + k] & 0xC0) != 0x80)
            return std::nullopt;
        c = (c << 6) | (bytes[i + k] & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return std::nullopt;
    return std::make_pair(c, length);
}

// A run of bytes that stood as %XX (or raw past ASCII), decoded where safe.
void appendDecoded(std::string &out, const std::vector<unsigned char> &bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto decoded = bytes[i] >= 0x80 ? utf8At({ bytes.data(), bytes.size() }, i) : std::nullopt;
        if (decoded && safeToShow(decoded->first)) {
            appendUtf8(out, decoded->first);
            i += decoded->second;
            continue;
        }
        const std::size_t length = decoded ? decoded->second : 1;
        for (std::size_t k = 0; k < length; ++k)
            appendEncoded(out, bytes[i + k]);
        i += length;
    }
}

std::string decodedText(std::string_view text)
{
    std::string out;
    std::vector<unsigned char> run;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            run.push_back(static_cast<unsigned char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2])));
            i += 3;
            continue;
        }
        if (c >= 0x80) {
            run.push_back(c);
            ++i;
            continue;
        }
        appendDecoded(out, run);
        run.clear();
        out += char(c);
        ++i;
    }
    appendDecoded(out, run);
    return out;
}

const UIDNA *uts46()
{
    // The options the host parser reads names with (url_host.cpp).
    static const UIDNA *const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UIDNA *opened = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_UNICODE, &status);
        return U_SUCCESS(status) ? opened : nullptr;
    }();
    return idna;
}

bool hasAceLabel(std::string_view host)
{
    for (std::size_t at = 0; at + 4 <= host.size(); ++at) {
        if ((at == 0 || host[at - 1] == '.') && (host[at] == 'x' || host[at] == 'X')
            && (host[at + 1] == 'n' || host[at + 1] == 'N') && host[at + 2] == '-' && host[at + 3] == '-')
            return true;
    }
    return false;
}

// The host in Unicode when every label is valid; as it is otherwise.
std::string unicodeHost(std::string_view host)
{
    const UIDNA *idna = uts46();
    if (!idna || !hasAceLabel(host))
        return std::string(host);
    std::string out(host.size() * 4 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToUnicodeUTF8(
        idna, host.data(), int32_t(host.size()), out.data(), int32_t(out.size()), &info, &status);
    // The ignored errors are those the host parser ignores too (url_host.cpp).
    constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
        | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN
        | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~ignored))
        return std::string(host);
    out.resize(std::size_t(length));
    // A name whose Unicode form carries a character not safe to show (a
    // look-alike slash) keeps its ASCII form, as a browser's does.
    for (std::size_t i = 0; i < out.size();) {
        const unsigned char lead = static_cast<unsigned char>(out[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const auto decoded = utf8At({ reinterpret_cast<const unsigned char *>(out.data()), out.size() }, i);
        if (!decoded || !safeToShow(decoded->first))
            return std::string(host);
        i += decoded->second;
    }
    return out;
}

} // namespace

std::string addressBarText(std::string_view href)
{
    const auto scheme = href.find("://");
    if (scheme == std::string_view::npos)
        return decodedText(href);
    const std::size_t begin = scheme + 3;
    const std::size_t end = std::min(href.find_first_of("/?#", begin), href.size());
    std::string_view authority = href.substr(begin, end - begin);
    std::string_view port;
    if (!authority.empty() && authority.front() != '[') {
        if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
            port = authority.substr(colon);
            authority = authority.substr(0, colon);
        }
    }
    std::string out(href.substr(0, begin));
    out += authority.empty() || authority.front() == '[' ? std::string(authority) : unicodeHost(authority);
    out += port;
    return out + decodedText(href.substr(end));
}

std::string storedUrlText(std::string_view typed)
{
    std::string out;
    for (const char c : typed) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80)
            appendEncoded(out, byte);
        else
            out += c;
    }
    return out;
}

} // namespace vessaro::url
