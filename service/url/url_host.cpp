/*
 * Turns the characters of a URL's host into its serialised form or a refusal. A bracketed host
 * goes to the IPv6 parser. Any other is scanned once and only lower-cased if it is ASCII with
 * neither '%' nor an xn-- label; otherwise it is percent-decoded, read as UTF-8 and mapped to
 * ASCII, with forbidden characters looked for before and after the mapping. Both routes end in
 * numberOrName, which lets the last label decide between a name and an IPv4 address. The address
 * parsers return only the end of a sentence as their Failure, which the caller completes.
 */
#include "url/url_host.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

namespace vessaro::url::detail {

namespace {

// Leaves out '%' and most controls, which the table below adds for domains; constexpr so that the
// table can be built at compile time.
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
    // The range test comes first because it guards the index; code points from 0x80 up pass here
    // and are left to the IDNA mapping.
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
    // The prefix picks the radix: "0x1F" is 31, "017" is 15, and a lone "0" stays decimal. "0x"
    // with nothing after it leaves no digits to read and counts as 0.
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
        // Clamping at each digit keeps the product far below 64 bits however long the input is,
        // while the loop still goes on to reject a bad digit further along.
        value = std::min(value * radix + digit, kTooBig);
    }
    return value;
}

// Yields at least one part, so back() on the result is valid: "" gives one empty part and "a."
// gives "a" and "". The parts are views into text, whose storage must outlive them.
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
    // Digits alone are enough, even where the number parser would fail: "a.09" counts as ending in
    // a number although 9 is no octal digit, so it is later refused as an address instead of
    // passing as a name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return isAsciiDigit(c); }))
        return true;
    return parseIpv4Number(last).has_value();
}

// The dotted-decimal form, or why the address is not one.
std::variant<std::string, Failure> parseIpv4(std::string_view domain)
{
    auto parts = splitOnDots(domain);
    // One trailing dot is allowed, as in "1.2.3.4."; an empty part anywhere else reaches
    // parseIpv4Number, which rejects it.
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
    // The last number fills all the bytes the earlier parts leave over. With three parts the limit
    // is 1 << 16, so "192.168.257" is accepted and becomes 192.168.1.1. There are one to four
    // numbers here, so the shift stays between 8 and 32.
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
    // Starts as all zeros, and the pieces a "::" stands for rely on that: they are never written,
    // only moved into place at the end.
    std::array<std::uint16_t, 8> address {};
    std::size_t pieceIndex = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = begin;
    // Reading past the end gives kEnd, so the look-ahead below needs no bounds checks of its own.
    const auto c = [&](std::size_t k) { return k < end ? input[k].c : kEnd; };
    // The position is added only while pointer is still inside the brackets; at the end there is
    // no character to point to.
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
        // Keeps the writes to address in bounds, and also refuses a "::" that comes after eight
        // full pieces.
        if (pieceIndex == 8)
            return bad("has more than eight pieces");
        if (c(pointer) == ':') {
            // The first colon of this pair was consumed after the piece before it, so the position
            // reported is one back.
            if (compress)
                return Failure { "has a second '::'" + at(input[pointer - 1].position) };
            ++pointer;
            ++pieceIndex;
            // Remembers the index after the gap. The "::" itself takes up one piece, so it stands
            // for at least one zero.
            compress = pieceIndex;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Four hex digits fill the 16 bits of a piece; a fifth is left unread and refused below as
        // a character that does not belong.
        while (length < 4 && isAsciiHexDigit(c(pointer))) {
            value = value * 0x10 + unsigned(hexValue(c(pointer)));
            ++pointer;
            ++length;
        }
        if (c(pointer) == '.') {
            if (length == 0)
                return bad("has a '.' without digits before it");
            // The digits were read as hex, but belong to a decimal IPv4 part, so they are read
            // again from the first one. The address takes two pieces, hence the limit of 6 on the
            // index.
            pointer -= length;
            if (pieceIndex > 6)
                return bad("has no room for an IPv4 address");
            int numbersSeen = 0;
            while (c(pointer) != kEnd) {
                std::optional<unsigned> ipv4Piece;
                if (numbersSeen > 0) {
                    // Each part but the first needs a dot before it. A dot after the fourth part,
                    // or any other character there, is refused.
                    if (c(pointer) == '.' && numbersSeen < 4)
                        ++pointer;
                    else
                        return bad("has a bad IPv4 address in it");
                }
                if (!isAsciiDigit(c(pointer)))
                    return bad("has a bad IPv4 address in it");
                while (isAsciiDigit(c(pointer))) {
                    const unsigned number = unsigned(c(pointer) - '0');
                    // An empty ipv4Piece means no digit yet, which tells a lone "0" from a leading
                    // zero: "0" passes, "01" is refused at its second digit.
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
                // Two parts share one piece, the first ending up in the high byte: 192 then 168
                // gives 192 * 256 + 168, or c0a8. The index therefore moves on only after the
                // second and fourth parts.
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
        // Moves the pieces read after the "::" to the end of the address, last one first, swapping
        // zeros into the gap. For "::1", compress is 1 and pieceIndex 2, so one swap takes the 1
        // from index 1 to index 7.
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
    // Starting at 1 keeps a single zero piece from being shortened, and the strict comparison
    // below lets the earlier of two equal runs win.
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
            // After an earlier piece one ':' has already been written, so a second completes the
            // pair: 1, six zeros and 1 give "[1::1]". At the start both are needed.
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
    // Opened once, on first use, and kept for the life of the process. A failed opening is kept
    // too: idnaErrors then reports every name as disallowed.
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

// Returns the error bits that count, 0 for a valid name. With ascii null only the check is wanted.
// Otherwise ascii is filled even when errors are returned, so the caller must look at the errors
// before using it.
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
            // On overflow ICU returns the length it needs; one byte more leaves room for the
            // terminating NUL, and the conversion is run again.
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

// Several bits may be set at once; the first match in this order is the one reported, and a
// disallowed character falls through to the general text.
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
    // The labels are views into dotted, used to look for xn-- prefixes and for the bidi check; ICU
    // itself gets utf8, with the full stops as they were written.
    const auto labels = splitOnDots(dotted);
    if (ascii && std::none_of(labels.begin(), labels.end(), startsWithAcePrefix)) {
        // The Standard's shortcut: such a name is only lower-cased.
        std::transform(utf8.begin(), utf8.end(), utf8.begin(), [](char c) { return char(asciiLower(c)); });
        return utf8;
    }
    std::string out;
    std::uint32_t errors = idnaErrors(utf8, &out);
    // Only when bidi is the sole error: together with any other the name stays refused. The labels
    // are checked without output, since out already holds the whole converted name.
    if (errors == UIDNA_ERROR_BIDI) {
        // Browsers hold each label to the bidi rule on its own: a
        // right-to-left label next to, say, "1example" or an emoji passes.
        errors = 0;
        for (const auto label : labels)
            errors |= idnaErrors(label, nullptr);
    }
    if (!errors)
        return out;
    // A character may be disallowed only in its context; then none is found here and the general
    // message below is used.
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

} // namespace

std::variant<std::string, RefusedUrl> parseHost(
    std::span<const Char> input, std::size_t begin, std::size_t end)
{
    // The range must not be empty, as the first and last characters are read unchecked. A lone '['
    // is refused because it is also the last character; "[]" reaches parseIpv6 and fails for
    // having too few pieces.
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
        // Must come before the forbidden test, which counts '%' as forbidden and would refuse
        // every escaped host. The cleared name is the signal for the long way.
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
        // Without a further dot the length is far past the end, and substr cuts it down to the
        // rest of the name.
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
        // Both hex digits must lie inside the host. A '%' without them is copied as it is and
        // refused below as forbidden. Decoding happens once: "%2541" becomes "%41", whose '%' is
        // refused too.
        if (c == '%' && i + 2 < end && isAsciiHexDigit(input[i + 1].c) && isAsciiHexDigit(input[i + 2].c)) {
            bytes.push_back(char(hexValue(input[i + 1].c) * 16 + hexValue(input[i + 2].c)));
            bytePositions.push_back(input[i].position);
            i += 2;
            continue;
        }
        appendUtf8(bytes, c);
        // Keeps one position per byte: a character that takes several UTF-8 bytes repeats its own
        // for each of them.
        bytePositions.resize(bytes.size(), input[i].position);
    }
    Text domain;
    for (std::size_t i = 0; i < bytes.size();) {
        // Taken before decoding moves i on, so "%C3%A9" becomes one character that stands where
        // its first '%' stood.
        const std::size_t position = bytePositions[i];
        const char32_t c = decodeUtf8At(bytes, i);
        if (c == kEnd)
            return refuse(Refusal::BadHost,
                "The URL's host has percent-encoded bytes" + at(position) + " that are not UTF-8.");
        domain.push_back({ c, std::uint32_t(position) });
    }
    // Catches what the escapes hid, such as a '/' written as "%2F", while the position in the
    // input is still known.
    for (const Char &ch : domain) {
        if (isForbiddenDomainCodePoint(ch.c))
            return refuse(Refusal::BadHost,
                "The URL's host contains a forbidden character " + describe(ch.c) + at(ch.position) + ".");
    }

    auto ascii = domainToAscii(domain);
    if (auto *why = std::get_if<Failure>(&ascii))
        return refuse(Refusal::BadHost, std::move(why->why));
    const std::string &result = std::get<0>(ascii);
    // Some characters are mapped to nothing: a host of just a soft hyphen (U+00AD) ends up here.
    if (result.empty())
        return refuse(Refusal::BadHost, "The URL's host is empty once its characters are mapped.");
    // The mapping can itself produce forbidden characters, for example '/' from the fullwidth
    // U+FF0F, so the result is checked again, now without a position to report.
    for (const char c : result) {
        if (isForbiddenDomainCodePoint(static_cast<unsigned char>(c)))
            return refuse(Refusal::BadHost,
                "The URL's host maps to a forbidden character " + describe(static_cast<unsigned char>(c))
                    + ".");
    }
    // The number test has to see the mapped text: "%31%32%37.1" has become "127.1" by now and is
    // returned as 127.0.0.1.
    return numberOrName(result);
}

} // namespace vessaro::url::detail
