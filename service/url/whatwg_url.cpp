#include "url/whatwg_url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vessaro::url {

namespace {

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

constexpr char32_t kEnd = 0xFFFFFFFF;

bool isAsciiAlpha(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char32_t c)
{
    return c >= '0' && c <= '9';
}
bool isAsciiHexDigit(char32_t c)
{
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char32_t asciiLower(char32_t c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}
int hexValue(char32_t c)
{
    if (isAsciiDigit(c))
        return int(c - '0');
    return int(asciiLower(c) - 'a' + 10);
}
// C0 controls, DEL and C1 controls: refused anywhere inside a URL.
bool isControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The UTF-8 bytes of c in out; returns how many.
std::size_t utf8Bytes(char32_t c, char *out)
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

void appendUtf8(std::string &out, char32_t c)
{
    char bytes[4];
    out.append(bytes, utf8Bytes(c, bytes));
}

// Decodes one UTF-8 sequence at bytes[i]; advances i. Returns kEnd for a
// malformed sequence (overlong forms and surrogates included).
char32_t decodeUtf8At(std::string_view bytes, std::size_t &i)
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

std::string hex4(char32_t c)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", unsigned(c));
    return buffer;
}

// How a message shows a character.
std::string describe(char32_t c)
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

std::string at(std::size_t position)
{
    return " at position " + std::to_string(position);
}

RefusedUrl refuse(Refusal reason, std::string message)
{
    return { reason, std::move(message) };
}

// Percent-encode sets as tables of the ASCII characters they hold; every
// code point above U+007E is encoded too.
using EncodeSet = std::array<bool, 128>;

constexpr EncodeSet makeSet(std::string_view extra)
{
    EncodeSet set {};
    for (std::size_t c = 0; c < 0x20; ++c)
        set[c] = true;
    set[0x7F] = true;
    for (const char c : extra)
        set[static_cast<unsigned char>(c)] = true;
    return set;
}

// '^' stays as it is in a path, as in Node's URL and the browsers.
constexpr EncodeSet kPathSet = makeSet(" \"#<>?`{}");
constexpr EncodeSet kSpecialQuerySet = makeSet(" \"#<>'");
constexpr EncodeSet kFragmentSet = makeSet(" \"<>`");
// A path's characters that are copied as they are: neither escaped nor the end
// of a segment.
constexpr EncodeSet kPathAsItIs = [] {
    EncodeSet set {};
    for (std::size_t c = 0; c < set.size(); ++c)
        set[c] = !kPathSet[c] && c != '/' && c != '\\' && c != '?';
    return set;
}();

// Writes c to out, percent-encoded as UTF-8 when set holds it; returns the
// end of what was written.
char *percentEncode(char *out, char32_t c, const EncodeSet &set)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (c < 0x80 && !set[c]) {
        *out++ = char(c);
        return out;
    }
    char bytes[4];
    const std::size_t length = utf8Bytes(c, bytes);
    for (std::size_t i = 0; i < length; ++i) {
        const auto u = static_cast<unsigned char>(bytes[i]);
        *out++ = '%';
        *out++ = kHex[u >> 4];
        *out++ = kHex[u & 0xF];
    }
    return out;
}

constexpr bool isForbiddenHostCodePoint(char32_t c)
{
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

// Every forbidden domain code point is ASCII: a table, asked once per
// character of every host.
constexpr std::array<bool, 0x80> kForbiddenDomain = [] {
    std::array<bool, 0x80> table {};
    for (char32_t c = 0; c < 0x80; ++c)
        table[c] = isForbiddenHostCodePoint(c) || c < 0x20 || c == '%' || c == 0x7F;
    return table;
}();

bool isForbiddenDomainCodePoint(char32_t c)
{
    return c < 0x80 && kForbiddenDomain[c];
}

// ---- IPv4 ------------------------------------------------------------------

// The Standard's IPv4 number parser; values past 2^32 are kept as 2^32 + 1,
// which every caller refuses.
std::optional<std::uint64_t> parseIpv4Number(std::string_view input)
{
    if (input.empty())
        return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t kTooBig = (std::uint64_t(1) << 32) + 1;
    for (const char c : input) {
        unsigned digit;
        if (radix == 16 && isAsciiHexDigit(c))
            digit = unsigned(hexValue(c));
        else if (radix == 10 && isAsciiDigit(c))
            digit = unsigned(c - '0');
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = unsigned(c - '0');
        else
            return std::nullopt;
        value = std::min(value * radix + digit, kTooBig);
    }
    return value;
}

std::vector<std::string_view> splitOnDots(std::string_view text)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        text.remove_prefix(dot + 1);
    }
}

bool endsInANumber(std::string_view domain)
{
    // The last label, or the one before an empty last label.
    std::string_view rest = domain;
    if (!rest.empty() && rest.back() == '.') {
        if (rest.size() == 1)
            return false;
        rest.remove_suffix(1);
    }
    const auto dot = rest.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return isAsciiDigit(c); }))
        return true;
    return parseIpv4Number(last).has_value();
}

// The dotted-decimal form, or why the address is not one.
std::variant<std::string, Failure> parseIpv4(std::string_view domain)
{
    auto parts = splitOnDots(domain);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return Failure { std::string("has more than four parts") };
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = parseIpv4Number(part);
        if (!number)
            return Failure { "has a part '" + std::string(part) + "' that is not a number" };
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return Failure { "has a part '" + std::string(parts[i]) + "' over 255" };
    }
    const std::uint64_t limit = std::uint64_t(1) << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return Failure { "ends in a number too large for its place" };
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift)
            out.push_back('.');
    }
    return out;
}

// ---- IPv6 ------------------------------------------------------------------

// The Standard's IPv6 parser over the text between the brackets; the
// compressed serialisation, or why it is not an address.
std::variant<std::string, Failure> parseIpv6(std::span<const Char> input, std::size_t begin, std::size_t end)
{
    std::array<std::uint16_t, 8> address {};
    std::size_t pieceIndex = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = begin;
    const auto c = [&](std::size_t k) { return k < end ? input[k].c : kEnd; };
    const auto bad = [&](std::string why) {
        return Failure { pointer < end ? why + at(input[pointer].position) : why };
    };

    if (c(pointer) == ':') {
        if (c(pointer + 1) != ':')
            return bad("starts with a single ':'");
        pointer += 2;
        ++pieceIndex;
        compress = pieceIndex;
    }
    while (c(pointer) != kEnd) {
        if (pieceIndex == 8)
            return bad("has more than eight pieces");
        if (c(pointer) == ':') {
            if (compress)
                return Failure { "has a second '::'" + at(input[pointer - 1].position) };
            ++pointer;
            ++pieceIndex;
            compress = pieceIndex;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && isAsciiHexDigit(c(pointer))) {
            value = value * 0x10 + unsigned(hexValue(c(pointer)));
            ++pointer;
            ++length;
        }
        if (c(pointer) == '.') {
            if (length == 0)
                return bad("has a '.' without digits before it");
            pointer -= length;
            if (pieceIndex > 6)
                return bad("has no room for an IPv4 address");
            int numbersSeen = 0;
            while (c(pointer) != kEnd) {
                std::optional<unsigned> ipv4Piece;
                if (numbersSeen > 0) {
                    if (c(pointer) == '.' && numbersSeen < 4)
                        ++pointer;
                    else
                        return bad("has a bad IPv4 address in it");
                }
                if (!isAsciiDigit(c(pointer)))
                    return bad("has a bad IPv4 address in it");
                while (isAsciiDigit(c(pointer))) {
                    const unsigned number = unsigned(c(pointer) - '0');
                    if (!ipv4Piece)
                        ipv4Piece = number;
                    else if (*ipv4Piece == 0)
                        return bad("has an IPv4 part with a leading zero");
                    else
                        *ipv4Piece = *ipv4Piece * 10 + number;
                    if (*ipv4Piece > 255)
                        return bad("has an IPv4 part over 255");
                    ++pointer;
                }
                address[pieceIndex] = std::uint16_t(address[pieceIndex] * 0x100 + *ipv4Piece);
                ++numbersSeen;
                if (numbersSeen == 2 || numbersSeen == 4)
                    ++pieceIndex;
            }
            if (numbersSeen != 4)
                return bad("has an IPv4 address of fewer than four parts");
            break;
        } else if (c(pointer) == ':') {
            ++pointer;
            if (c(pointer) == kEnd)
                return bad("ends in a single ':'");
        } else if (c(pointer) != kEnd) {
            return Failure { "has a character " + describe(c(pointer)) + " that does not belong there"
                + at(input[pointer].position) };
        }
        address[pieceIndex] = std::uint16_t(value);
        ++pieceIndex;
    }
    if (compress) {
        std::size_t swaps = pieceIndex - *compress;
        pieceIndex = 7;
        while (pieceIndex != 0 && swaps > 0) {
            std::swap(address[pieceIndex], address[*compress + swaps - 1]);
            --pieceIndex;
            --swaps;
        }
    } else if (pieceIndex != 8) {
        return Failure { std::string("has fewer than eight pieces and no '::'") };
    }

    // The first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> compressAt;
    std::size_t bestLength = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > bestLength) {
            bestLength = j - i;
            compressAt = i;
        }
        i = (j == i) ? i + 1 : j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0)
            continue;
        ignore0 = false;
        if (compressAt == i) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "%x", unsigned(address[i]));
        out += buffer;
        if (i != 7)
            out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---- Domains ---------------------------------------------------------------

// UTS #46 through ICU: non-transitional, CheckBidi and CheckJoiners on,
// UseSTD3ASCIIRules off. One instance serves every thread (ICU allows that).
const UIDNA *uts46()
{
    static const UIDNA *const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UIDNA *opened = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return U_SUCCESS(status) ? opened : nullptr;
    }();
    return idna;
}

// With beStrict false the Standard turns off CheckHyphens and
// VerifyDnsLength; ICU reports these as errors that are ignored here.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
    | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN
    | UIDNA_ERROR_HYPHEN_3_4;

std::uint32_t idnaErrors(std::string_view utf8, std::string *ascii)
{
    const UIDNA *idna = uts46();
    if (!idna)
        return UIDNA_ERROR_DISALLOWED;
    std::string out(utf8.size() * 4 + 64, '\0');
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(
            idna, utf8.data(), int32_t(utf8.size()), out.data(), int32_t(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(std::size_t(length) + 1);
            continue;
        }
        if (U_FAILURE(status))
            return UIDNA_ERROR_DISALLOWED;
        out.resize(std::size_t(length));
        if (ascii)
            *ascii = std::move(out);
        return info.errors & ~kIgnoredIdnaErrors;
    }
}

std::string idnaProblem(std::uint32_t errors)
{
    if (errors & UIDNA_ERROR_LEADING_COMBINING_MARK)
        return "a label that starts with a combining mark";
    if (errors & (UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL))
        return "an xn-- label that is not valid punycode of a valid name";
    if (errors & UIDNA_ERROR_BIDI)
        return "right-to-left text against the bidi rule for domain names";
    if (errors & UIDNA_ERROR_CONTEXTJ)
        return "a zero-width joiner or non-joiner where none may stand";
    if (errors & UIDNA_ERROR_LABEL_HAS_DOT)
        return "a label that holds a dot";
    return "characters not allowed in a domain name";
}

bool startsWithAcePrefix(std::string_view label)
{
    return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N')
        && label[2] == '-' && label[3] == '-';
}

// The Standard's "domain to ASCII" with beStrict false.
std::variant<std::string, Failure> domainToAscii(const Text &domain)
{
    std::string utf8;
    std::string dotted; // with the other full stops UTS #46 maps to '.'
    bool ascii = true;
    for (const Char &ch : domain) {
        appendUtf8(utf8, ch.c);
        appendUtf8(dotted, (ch.c == 0x3002 || ch.c == 0xFF0E || ch.c == 0xFF61) ? U'.' : ch.c);
        ascii = ascii && ch.c < 0x80;
    }
    const auto labels = splitOnDots(dotted);
    if (ascii && std::none_of(labels.begin(), labels.end(), startsWithAcePrefix)) {
        // The Standard's shortcut: such a name is only lower-cased.
        std::transform(utf8.begin(), utf8.end(), utf8.begin(), [](char c) { return char(asciiLower(c)); });
        return utf8;
    }
    std::string out;
    std::uint32_t errors = idnaErrors(utf8, &out);
    if (errors == UIDNA_ERROR_BIDI) {
        // Browsers hold each label to the bidi rule on its own: a
        // right-to-left label next to, say, "1example" or an emoji passes.
        errors = 0;
        for (const auto label : labels)
            errors |= idnaErrors(label, nullptr);
    }
    if (!errors)
        return out;
    if (errors & UIDNA_ERROR_DISALLOWED) {
        // Name the first character that is disallowed on its own.
        for (const Char &ch : domain) {
            if (ch.c < 0x80)
                continue;
            std::string one;
            appendUtf8(one, ch.c);
            if (idnaErrors(one, nullptr) & UIDNA_ERROR_DISALLOWED)
                return Failure { "The URL's host contains " + describe(ch.c) + at(ch.position)
                    + ", which is not allowed in a domain name." };
        }
    }
    return Failure { "The URL's host has " + idnaProblem(errors) + "." };
}

// A domain in ASCII that ends in a number is an IPv4 address or nothing.
std::variant<std::string, RefusedUrl> numberOrName(std::string domain)
{
    if (!endsInANumber(domain))
        return domain;
    auto v4 = parseIpv4(domain);
    if (auto *why = std::get_if<Failure>(&v4))
        return refuse(
            Refusal::BadHost, "The URL's host ends in a number, but as an IPv4 address it " + why->why + ".");
    return std::get<0>(v4);
}

// The Standard's host parser for a special URL. Returns the serialised host.
std::variant<std::string, RefusedUrl> parseHost(
    std::span<const Char> input, std::size_t begin, std::size_t end)
{
    if (input[begin].c == '[') {
        if (input[end - 1].c != ']')
            return refuse(Refusal::BadHost,
                "The URL's host starts with '['" + at(input[begin].position) + " but does not end with ']'.");
        auto v6 = parseIpv6(input, begin + 1, end - 1);
        if (auto *why = std::get_if<Failure>(&v6))
            return refuse(Refusal::BadHost, "The URL's IPv6 address " + why->why + ".");
        return std::get<0>(v6);
    }

    // The common case, a name in ASCII without escapes: only lower-cased.
    std::string name;
    for (std::size_t i = begin; i < end; ++i) {
        const char32_t c = input[i].c;
        if (c >= 0x80 || c == '%') {
            name.clear();
            break;
        }
        if (isForbiddenDomainCodePoint(c))
            return refuse(Refusal::BadHost,
                "The URL's host contains a forbidden character " + describe(c) + at(input[i].position) + ".");
        name.push_back(char(asciiLower(c)));
    }
    // Any label that starts "xn--" goes the long way, to be checked as Punycode.
    bool acePrefix = false;
    for (std::size_t start = 0;;) {
        const std::size_t dot = name.find('.', start);
        if (startsWithAcePrefix(std::string_view(name).substr(start, dot - start))) {
            acePrefix = true;
            break;
        }
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (!name.empty() && !acePrefix) {
        return numberOrName(std::move(name));
    }

    // Percent-decode, then read the bytes as UTF-8 again.
    std::string bytes;
    std::vector<std::size_t> bytePositions;
    for (std::size_t i = begin; i < end; ++i) {
        const char32_t c = input[i].c;
        if (c == '%' && i + 2 < end && isAsciiHexDigit(input[i + 1].c) && isAsciiHexDigit(input[i + 2].c)) {
            bytes.push_back(char(hexValue(input[i + 1].c) * 16 + hexValue(input[i + 2].c)));
            bytePositions.push_back(input[i].position);
            i += 2;
            continue;
        }
        appendUtf8(bytes, c);
        bytePositions.resize(bytes.size(), input[i].position);
    }
    Text domain;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t position = bytePositions[i];
        const char32_t c = decodeUtf8At(bytes, i);
        if (c == kEnd)
            return refuse(Refusal::BadHost,
                "The URL's host has percent-encoded bytes" + at(position) + " that are not UTF-8.");
        domain.push_back({ c, std::uint32_t(position) });
    }
    for (const Char &ch : domain) {
        if (isForbiddenDomainCodePoint(ch.c))
            return refuse(Refusal::BadHost,
                "The URL's host contains a forbidden character " + describe(ch.c) + at(ch.position) + ".");
    }

    auto ascii = domainToAscii(domain);
    if (auto *why = std::get_if<Failure>(&ascii))
        return refuse(Refusal::BadHost, std::move(why->why));
    const std::string &result = std::get<0>(ascii);
    if (result.empty())
        return refuse(Refusal::BadHost, "The URL's host is empty once its characters are mapped.");
    for (const char c : result) {
        if (isForbiddenDomainCodePoint(static_cast<unsigned char>(c)))
            return refuse(Refusal::BadHost,
                "The URL's host maps to a forbidden character " + describe(static_cast<unsigned char>(c))
                    + ".");
    }
    return numberOrName(result);
}

bool isSingleDot(std::string_view s)
{
    return s == "." || s == "%2e" || s == "%2E";
}

bool isDoubleDot(std::string_view s)
{
    if (s.size() < 2 || s.size() > 6)
        return false;
    char lower[6];
    for (std::size_t i = 0; i < s.size(); ++i)
        lower[i] = char(asciiLower(s[i]));
    const std::string_view l(lower, s.size());
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

} // namespace

std::variant<ParsedUrl, RefusedUrl> parseHttpUrl(std::string_view bytes)
{
    // Positions are counted in 32 bits; far more than any request holds.
    if (bytes.size() >= 0xFFFFFFFF)
        return refuse(Refusal::TooLong,
            "The URL is " + std::to_string(bytes.size()) + " bytes long; at most "
                + std::to_string(kMaxUrlBytes) + " are accepted.");
    // One slot per byte is enough; filled by index, without a check per push.
    // The arrays of a call are kept for the thread's next one, so a URL
    // allocates nothing once they are large enough; a rare long input gets
    // arrays of its own rather than leave the thread holding that much.
    constexpr std::size_t kKeptBytes = 16 * 1024;
    thread_local std::vector<Char> keptSlots;
    thread_local std::vector<char> keptOutput;
    thread_local std::vector<char *> keptSegments;
    std::vector<Char> ownSlots;
    std::vector<char> ownOutput;
    std::vector<char *> ownSegments;
    const bool keep = bytes.size() <= kKeptBytes;
    std::vector<Char> &decodedSlots = keep ? keptSlots : ownSlots;
    std::vector<char> &outputBytes = keep ? keptOutput : ownOutput;
    std::vector<char *> &segments = keep ? keptSegments : ownSegments;
    if (decodedSlots.size() < bytes.size() + 1)
        decodedSlots.resize(bytes.size() + 1);
    Char *const decoded = decodedSlots.data();
    std::size_t count = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto position = std::uint32_t(count + 1);
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            decoded[count++] = { static_cast<unsigned char>(bytes[i++]), position };
            continue;
        }
        const char32_t c = decodeUtf8At(bytes, i);
        if (c == kEnd)
            return refuse(Refusal::Malformed,
                "The URL is not valid UTF-8" + at(position) + " (byte " + std::to_string(i + 1) + ").");
        decoded[count++] = { c, position };
    }
    const std::span<const Char> all(decoded, count);

    // Leading and trailing C0 controls and spaces go, as in a browser.
    std::size_t first = 0;
    std::size_t last = all.size();
    while (first < last && all[first].c <= 0x20)
        ++first;
    while (last > first && all[last - 1].c <= 0x20)
        --last;
    if (first == last)
        return refuse(Refusal::Empty, "The URL is empty.");
    const std::span<const Char> input(all.data() + first, last - first);
    const std::size_t end = input.size();
    const auto c = [&](std::size_t k) { return k < end ? input[k].c : kEnd; };

    for (const Char &ch : input) {
        if (isControl(ch.c))
            return refuse(Refusal::ControlCharacter,
                "The URL contains " + describe(ch.c) + at(ch.position)
                    + "; the list it came from may be damaged.");
    }

    // Scheme.
    std::size_t pointer = 0;
    std::string scheme;
    if (isAsciiAlpha(c(0))) {
        while (isAsciiAlpha(c(pointer)) || isAsciiDigit(c(pointer)) || c(pointer) == '+' || c(pointer) == '-'
            || c(pointer) == '.') {
            scheme.push_back(char(asciiLower(c(pointer))));
            ++pointer;
        }
    }
    if (scheme.empty() || c(pointer) != ':')
        return refuse(Refusal::NotHttp, "The URL does not start with a scheme such as 'https:'.");
    if (scheme != "http" && scheme != "https")
        return refuse(Refusal::NotHttp, "The URL's scheme '" + scheme + "' is not http or https.");
    ++pointer;

    // Any run of '/' and '\' comes before the authority.
    while (c(pointer) == '/' || c(pointer) == '\\')
        ++pointer;

    std::size_t authorityEnd = pointer;
    while (c(authorityEnd) != kEnd && c(authorityEnd) != '/' && c(authorityEnd) != '\\'
        && c(authorityEnd) != '?' && c(authorityEnd) != '#')
        ++authorityEnd;
    for (std::size_t i = pointer; i < authorityEnd; ++i) {
        if (input[i].c == '@')
            return refuse(Refusal::UserInfo,
                "The URL contains a user name or password (the '@'" + at(input[i].position) + ").");
    }

    // Host, up to a ':' outside brackets.
    std::size_t hostEnd = pointer;
    bool insideBrackets = false;
    while (hostEnd < authorityEnd && (c(hostEnd) != ':' || insideBrackets)) {
        if (c(hostEnd) == '[')
            insideBrackets = true;
        else if (c(hostEnd) == ']')
            insideBrackets = false;
        ++hostEnd;
    }
    if (hostEnd == pointer)
        return refuse(Refusal::NoHost, "The URL has no host.");
    auto host = parseHost(input, pointer, hostEnd);
    if (auto *refused = std::get_if<RefusedUrl>(&host))
        return std::move(*refused);

    ParsedUrl url;
    url.scheme = scheme;
    url.host = std::move(std::get<std::string>(host));

    if (hostEnd < authorityEnd) {
        std::uint32_t port = 0;
        bool any = false;
        for (std::size_t i = hostEnd + 1; i < authorityEnd; ++i) {
            if (!isAsciiDigit(input[i].c))
                return refuse(Refusal::Malformed,
                    "The URL's port contains " + describe(input[i].c) + at(input[i].position)
                        + ", which is not a digit.");
            port = port * 10 + std::uint32_t(input[i].c - '0');
            any = true;
            if (port > 65535)
                return refuse(Refusal::Malformed,
                    "The URL's port" + at(input[hostEnd + 1].position) + " is greater than 65535.");
        }
        const std::uint32_t defaultPort = (scheme == "http") ? 80 : 443;
        if (any && port != defaultPort)
            url.port = std::to_string(port);
    }

    // The serialisation is written to a buffer that holds the worst case
    // (every character as four escaped bytes), without a check per byte.
    const std::size_t capacity
        = scheme.size() + 3 + url.host.size() + 1 + url.port.size() + 1 + (end - authorityEnd) * 12;
    if (outputBytes.size() < capacity)
        outputBytes.resize(capacity);
    char *const base = outputBytes.data();
    char *out = base;
    const auto put = [&out](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    put(scheme);
    put("://");
    put(url.host);
    if (!url.port.empty()) {
        *out++ = ':';
        put(url.port);
    }

    // Path: segments end at '/' or '\'; "." and ".." are resolved as they
    // come. Each segment is written at once; segments holds where the ones
    // kept start.
    pointer = authorityEnd;
    if (c(pointer) == '/' || c(pointer) == '\\')
        ++pointer;
    segments.clear();
    char *segment = out;
    *out++ = '/';
    for (;; ++pointer) {
        const char32_t ch = c(pointer);
        if (ch < 0x80 && kPathAsItIs[ch]) {
            *out++ = char(ch);
            continue;
        }
        if (ch == kEnd || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
            const bool slash = (ch == '/' || ch == '\\');
            const std::string_view written(segment + 1, std::size_t(out - segment - 1));
            const bool doubleDot = isDoubleDot(written);
            if (doubleDot || isSingleDot(written)) {
                out = segment;
                if (doubleDot && !segments.empty()) {
                    out = segments.back();
                    segments.pop_back();
                }
                if (!slash) {
                    segments.push_back(out);
                    *out++ = '/';
                }
            } else {
                segments.push_back(segment);
            }
            if (!slash)
                break;
            segment = out;
            *out++ = '/';
            continue;
        }
        out = percentEncode(out, ch, kPathSet);
    }

    if (c(pointer) == '?') {
        *out++ = '?';
        for (++pointer; c(pointer) != kEnd && c(pointer) != '#'; ++pointer) {
            const char32_t ch = input[pointer].c;
            if (ch < 0x80 && !kSpecialQuerySet[ch])
                *out++ = char(ch); // most of a query: as it is
            else
                out = percentEncode(out, ch, kSpecialQuerySet);
        }
    }
    if (c(pointer) == '#') {
        *out++ = '#';
        for (++pointer; pointer < end; ++pointer) {
            const char32_t ch = input[pointer].c;
            if (ch < 0x80 && !kFragmentSet[ch])
                *out++ = char(ch);
            else
                out = percentEncode(out, ch, kFragmentSet);
        }
    }
    std::string &href = url.href;
    href.assign(base, std::size_t(out - base));
    if (href.size() > kMaxUrlBytes)
        return refuse(Refusal::TooLong,
            "The URL is " + std::to_string(href.size()) + " bytes long once normalised; at most "
                + std::to_string(kMaxUrlBytes) + " are accepted.");
    return url;
}

} // namespace vessaro::url
