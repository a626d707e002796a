#include "url/whatwg_url.h"

#include "url/url_host.h"
#include "url/url_text.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace vessaro::url {

namespace {

using detail::asciiLower;
using detail::at;
using detail::Char;
using detail::decodeUtf8At;
using detail::describe;
using detail::isAsciiAlpha;
using detail::isAsciiDigit;
using detail::isControl;
using detail::kEnd;
using detail::refuse;
using detail::utf8Bytes;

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

// The input once decoded and trimmed; read by index, with kEnd past its end.
struct Input
{
    std::span<const Char> chars;
    char32_t operator()(std::size_t k) const { return k < chars.size() ? chars[k].c : kEnd; }
};

// Decodes the UTF-8 bytes into slots (room for one a byte), each code point
// with its position; count is how many.
std::optional<RefusedUrl> decodeUtf8(std::string_view bytes, Char *slots, std::size_t &decoded)
{
    std::size_t count = 0; // a local, that the stores through slots need not reload
    for (std::size_t i = 0; i < bytes.size();) {
        const auto position = std::uint32_t(count + 1);
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            slots[count++] = { static_cast<unsigned char>(bytes[i++]), position };
            continue;
        }
        const char32_t c = decodeUtf8At(bytes, i);
        if (c == kEnd)
            return refuse(Refusal::Malformed,
                "The URL is not valid UTF-8" + at(position) + " (byte " + std::to_string(i + 1) + ").");
        slots[count++] = { c, position };
    }
    decoded = count;
    return std::nullopt;
}

// Leading and trailing C0 controls and spaces go, as in a browser; what is
// left must not be empty nor hold a control character.
std::variant<std::span<const Char>, RefusedUrl> trimmed(std::span<const Char> all)
{
    std::size_t first = 0;
    std::size_t last = all.size();
    while (first < last && all[first].c <= 0x20)
        ++first;
    while (last > first && all[last - 1].c <= 0x20)
        --last;
    if (first == last)
        return refuse(Refusal::Empty, "The URL is empty.");
    const std::span<const Char> input(all.data() + first, last - first);
    for (const Char &ch : input) {
        if (isControl(ch.c))
            return refuse(Refusal::ControlCharacter,
                "The URL contains " + describe(ch.c) + at(ch.position)
                    + "; the list it came from may be damaged.");
    }
    return input;
}

// The scheme at the start, lower-cased, and the ':' after it: http or
// https. end is where the rest begins, after the ':'.
std::optional<RefusedUrl> readScheme(Input in, std::size_t &end, std::string &scheme)
{
    std::size_t pointer = 0;
    if (isAsciiAlpha(in(0))) {
        while (isAsciiAlpha(in(pointer)) || isAsciiDigit(in(pointer)) || in(pointer) == '+'
            || in(pointer) == '-' || in(pointer) == '.') {
            scheme.push_back(char(asciiLower(in(pointer))));
            ++pointer;
        }
    }
    if (scheme.empty() || in(pointer) != ':')
        return refuse(Refusal::NotHttp, "The URL does not start with a scheme such as 'https:'.");
    if (scheme != "http" && scheme != "https")
        return refuse(Refusal::NotHttp, "The URL's scheme '" + scheme + "' is not http or https.");
    end = pointer + 1;
    return std::nullopt;
}

// Where the authority's parts stand in the input.
struct Authority
{
    std::size_t hostBegin;
    std::size_t hostEnd; // before hostEnd < end: a ':' and the port
    std::size_t end; // where the path, the query or the fragment begins
};

// The authority after the scheme's ':' and any run of '/' and '\' after it,
// up to the path, the query or the fragment: a host, with no user name or
// password.
std::variant<Authority, RefusedUrl> readAuthority(Input in, std::size_t pointer)
{
    while (in(pointer) == '/' || in(pointer) == '\\')
        ++pointer;
    std::size_t authorityEnd = pointer;
    while (in(authorityEnd) != kEnd && in(authorityEnd) != '/' && in(authorityEnd) != '\\'
        && in(authorityEnd) != '?' && in(authorityEnd) != '#')
        ++authorityEnd;
    for (std::size_t i = pointer; i < authorityEnd; ++i) {
        if (in.chars[i].c == '@')
            return refuse(Refusal::UserInfo,
                "The URL contains a user name or password (the '@'" + at(in.chars[i].position) + ").");
    }

    // The host runs up to a ':' outside brackets.
    std::size_t hostEnd = pointer;
    bool insideBrackets = false;
    while (hostEnd < authorityEnd && (in(hostEnd) != ':' || insideBrackets)) {
        if (in(hostEnd) == '[')
            insideBrackets = true;
        else if (in(hostEnd) == ']')
            insideBrackets = false;
        ++hostEnd;
    }
    if (hostEnd == pointer)
        return refuse(Refusal::NoHost, "The URL has no host.");
    return Authority { pointer, hostEnd, authorityEnd };
}

// The digits after the host's ':', if any: port stays empty for none and for
// the scheme's default port.
std::optional<RefusedUrl> readPort(
    Input in, const Authority &authority, std::string_view scheme, std::string &port)
{
    if (authority.hostEnd == authority.end)
        return std::nullopt;
    std::uint32_t number = 0;
    bool any = false;
    for (std::size_t i = authority.hostEnd + 1; i < authority.end; ++i) {
        const Char &ch = in.chars[i];
        if (!isAsciiDigit(ch.c))
            return refuse(Refusal::Malformed,
                "The URL's port contains " + describe(ch.c) + at(ch.position) + ", which is not a digit.");
        number = number * 10 + std::uint32_t(ch.c - '0');
        any = true;
        if (number > 65535)
            return refuse(Refusal::Malformed,
                "The URL's port" + at(in.chars[authority.hostEnd + 1].position) + " is greater than 65535.");
    }
    const std::uint32_t defaultPort = (scheme == "http") ? 80 : 443;
    if (any && number != defaultPort)
        port = std::to_string(number);
    return std::nullopt;
}

char *put(char *out, std::string_view text)
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// "scheme://host", and ":port" when there is one.
char *writeOrigin(char *out, const ParsedUrl &url)
{
    out = put(out, url.scheme);
    out = put(out, "://");
    out = put(out, url.host);
    if (!url.port.empty()) {
        *out++ = ':';
        out = put(out, url.port);
    }
    return out;
}

// The path from pointer, always at least "/": segments end at '/' or '\';
// "." and ".." are resolved as they come. Each segment is written at once;
// segments holds where the ones kept start. pointer ends at the query, the
// fragment or the end.
char *writePath(Input in, std::size_t &end, char *out, std::vector<char *> &segments)
{
    // Locals: every byte is stored through a char pointer, which may alias
    // anything, so what is read through a reference would be read again.
    std::size_t pointer = end;
    if (in(pointer) == '/' || in(pointer) == '\\')
        ++pointer;
    segments.clear();
    char *segment = out;
    *out++ = '/';
    for (;; ++pointer) {
        const char32_t ch = in(pointer);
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
            if (!slash) {
                end = pointer;
                return out;
            }
            segment = out;
            *out++ = '/';
            continue;
        }
        out = percentEncode(out, ch, kPathSet);
    }
}

// The query, when pointer is at its '?'; pointer ends at the fragment or the end.
char *writeQuery(Input in, std::size_t &end, char *out)
{
    std::size_t pointer = end;
    if (in(pointer) != '?')
        return out;
    *out++ = '?';
    for (++pointer; in(pointer) != kEnd && in(pointer) != '#'; ++pointer) {
        const char32_t ch = in.chars[pointer].c;
        if (ch < 0x80 && !kSpecialQuerySet[ch])
            *out++ = char(ch); // most of a query: as it is
        else
            out = percentEncode(out, ch, kSpecialQuerySet);
    }
    end = pointer;
    return out;
}

// The fragment, when pointer is at its '#': the rest of the input.
char *writeFragment(Input in, std::size_t pointer, char *out)
{
    if (in(pointer) != '#')
        return out;
    *out++ = '#';
    for (++pointer; pointer < in.chars.size(); ++pointer) {
        const char32_t ch = in.chars[pointer].c;
        if (ch < 0x80 && !kFragmentSet[ch])
            *out++ = char(ch);
        else
            out = percentEncode(out, ch, kFragmentSet);
    }
    return out;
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

    std::size_t count = 0;
    if (auto refused = decodeUtf8(bytes, decodedSlots.data(), count))
        return std::move(*refused);
    auto input = trimmed(std::span<const Char>(decodedSlots.data(), count));
    if (auto *refused = std::get_if<RefusedUrl>(&input))
        return std::move(*refused);
    const Input in { std::get<std::span<const Char>>(input) };

    std::size_t pointer = 0;
    std::string scheme;
    if (auto refused = readScheme(in, pointer, scheme))
        return std::move(*refused);
    auto authority = readAuthority(in, pointer);
    if (auto *refused = std::get_if<RefusedUrl>(&authority))
        return std::move(*refused);
    const Authority &parts = std::get<Authority>(authority);
    auto host = detail::parseHost(in.chars, parts.hostBegin, parts.hostEnd);
    if (auto *refused = std::get_if<RefusedUrl>(&host))
        return std::move(*refused);

    ParsedUrl url;
    url.scheme = scheme;
    url.host = std::move(std::get<std::string>(host));
    if (auto refused = readPort(in, parts, scheme, url.port))
        return std::move(*refused);

    // The serialisation is written to a buffer that holds the worst case
    // (every character as four escaped bytes), without a check per byte.
    const std::size_t capacity
        = scheme.size() + 3 + url.host.size() + 1 + url.port.size() + 1 + (in.chars.size() - parts.end) * 12;
    if (outputBytes.size() < capacity)
        outputBytes.resize(capacity);
    char *const base = outputBytes.data();
    char *out = writeOrigin(base, url);
    pointer = parts.end;
    out = writePath(in, pointer, out, segments);
    out = writeQuery(in, pointer, out);
    out = writeFragment(in, pointer, out);

    url.href.assign(base, std::size_t(out - base));
    if (url.href.size() > kMaxUrlBytes)
        return refuse(Refusal::TooLong,
            "The URL is " + std::to_string(url.href.size()) + " bytes long once normalised; at most "
                + std::to_string(kMaxUrlBytes) + " are accepted.");
    return url;
}

} // namespace vessaro::url
