/*
 * Produces a reproducible list of URLs, from ordinary to malformed, each with a label for its
 * kind. makeUrlCorpus seeds one Generator and calls next for each entry; next rolls a number below
 * 100 to choose the kind and joins the smaller builders for scheme, host, port, path, query and
 * fragment. They share one random engine, so within one build a seed gives the same list each
 * time, and a shorter list is the start of a longer one. Adding or dropping a draw changes what is
 * generated after it.
 */
#include "url_corpus.h"

#include <array>
#include <cstdio>
#include <functional>
#include <random>
#include <string_view>

namespace vessaro::testing {

namespace {

class Generator
{
public:
    explicit Generator(std::uint32_t seed)
        : m_random(seed)
    {
    }

    // Plain modulo: a small bias does not matter here, speed under the
    // sanitizers does.
    std::size_t below(std::size_t n) { return m_random() % n; }
    // Both ends are included: between(1, 3) is 1 + below(3), so 1, 2 or 3. low must not exceed
    // high, or the unsigned difference wraps round.
    std::size_t between(std::size_t low, std::size_t high) { return low + below(high - low + 1); }
    // The engine gives 0 to 4294967295, so p = 0.25 holds for draws under 1073741824, 0 never
    // holds and 1 always does.
    bool chance(double p) { return double(m_random()) < p * 4294967296.0; }
    // The result refers into the array. A caller that passes a temporary array must use it within
    // the same expression, as the array is gone afterwards.
    template <typename T, std::size_t N> const T &pick(const std::array<T, N> &items)
    {
        return items[below(N)];
    }

    // One UTF-8 character of a string of UTF-8 characters.
    std::string pickChar(std::string_view chars)
    {
        // Picks a byte, steps back over continuation bytes (10xxxxxx) to the lead byte, then
        // forward to the character's end. In "äa", bytes C3 A4 61, a draw of 1 moves back to 0 and
        // takes two bytes, so wider characters are drawn more often. chars must be non-empty,
        // valid UTF-8.
        std::size_t i = below(chars.size());
        while (i > 0 && (static_cast<unsigned char>(chars[i]) & 0xC0) == 0x80)
            --i;
        std::size_t end = i + 1;
        while (end < chars.size() && (static_cast<unsigned char>(chars[end]) & 0xC0) == 0x80)
            ++end;
        return std::string(chars.substr(i, end - i));
    }

    // Gives 1 to 15 characters that start with a letter and do not end in a hyphen, as host names
    // require. Hyphens inside stay, even two in a row.
    std::string asciiLabel()
    {
        static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz";
        static constexpr std::string_view inner = "abcdefghijklmnopqrstuvwxyz0123456789-";
        std::string label(1, letters[below(letters.size())]);
        const std::size_t length = between(0, 14);
        for (std::size_t i = 0; i < length; ++i)
            label.push_back(inner[below(inner.size())]);
        if (label.back() == '-')
            label.back() = 'x';
        if (chance(0.1))
            label[0] = char(label[0] - 'a' + 'A');
        return label;
    }

    std::string tld()
    {
        // co.uk is one choice but two labels, so asciiDomain gives 2 to 5 labels in all.
        static constexpr std::array<std::string_view, 12> tlds
            = { "com", "net", "org", "de", "jp", "test", "example", "shop", "co.uk", "io", "info", "cn" };
        return std::string(pick(tlds));
    }

    std::string asciiDomain()
    {
        std::string host;
        const std::size_t labels = between(1, 3);
        for (std::size_t i = 0; i < labels; ++i)
            host += asciiLabel() + ".";
        return host + tld();
    }

    // A name in one script, as people register them.
    std::string idnLabel()
    {
        static constexpr std::array<std::string_view, 16> words
            = { "münchen", "straße", "bücher", "café", "пример", "испытание", "παράδειγμα", "例子", "测试",
                  "テスト", "例え", "실례", "مثال", "إختبار", "דוגמה", "उदाहरण" };
        static constexpr std::array<std::string_view, 8> alphabets = { "äöüéèêàçñøåłśźżčšž",
            "абвгдежзийклмнопрстуфхцчшщыэюя", "αβγδεζηθικλμνξοπρστυφχψως", "中国网络商店北京上海东京",
            "あいうえおかきくけこさしすせそたちつてと", "한국어도메인테스트", "☃😀❤🍕🚀", "ÄÖÜÉΑΒΓДЖЗ" };
        // Four equally likely shapes: a whole word, ASCII with about one character in five
        // accented, 1 to 8 characters of one alphabet, or a word joined to ASCII by a hyphen. The
        // last two alphabets are symbols and capitals from three scripts, so the third shape can
        // also mix scripts.
        switch (below(4)) {
        case 0:
            return std::string(pick(words));
        case 1: {
            // Latin with accents among ASCII letters.
            std::string label;
            for (const char c : asciiLabel())
                label += chance(0.2) ? pickChar(alphabets[0]) : std::string(1, c);
            return label;
        }
        case 2: {
            std::string label;
            const auto alphabet = pick(alphabets);
            const std::size_t length = between(1, 8);
            for (std::size_t i = 0; i < length; ++i)
                label += pickChar(alphabet);
            return label;
        }
        default:
            return std::string(pick(words)) + "-" + asciiLabel();
        }
    }

    std::string idnDomain()
    {
        // The plain dot is listed three times to make up half the draws. The others are East Asian
        // full stops, which IDNA treats as label separators too.
        static constexpr std::array<std::string_view, 6> separators = { ".", ".", ".", "。", "．", "｡" };
        std::string host = chance(0.3) ? asciiLabel() + std::string(pick(separators)) : std::string();
        host += idnLabel() + std::string(pick(separators));
        // The second chance is rolled only when the first fails: 20 % end in another international
        // label, 16 % in full-width COM, which IDNA mapping turns into com, and 64 % in a plain
        // ending.
        if (chance(0.2))
            host += idnLabel();
        else if (chance(0.2))
            host += "ＣＯＭ";
        else
            host += tld();
        return host;
    }

    // Encodes each byte, letters and digits too: ü becomes %C3%BC, or %c3%bc with lower. Without
    // the cast to unsigned char, bytes above 7F could be sign-extended to eight digits, which the
    // 4-byte buffer would cut short.
    static std::string percentEncoded(std::string_view text, bool lower)
    {
        std::string out;
        for (const char c : text) {
            char buffer[4];
            std::snprintf(
                buffer, sizeof buffer, lower ? "%%%02x" : "%%%02X", unsigned(static_cast<unsigned char>(c)));
            out += buffer;
        }
        return out;
    }

    std::string numericHost()
    {
        const std::array<unsigned, 4> bytes
            = { unsigned(below(256)), unsigned(below(256)), unsigned(below(256)), unsigned(below(256)) };
        // The same address as one number, first byte highest: 1, 2, 3, 4 give 16909060.
        const std::uint32_t value = (bytes[0] << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
        // The base is drawn anew for each part, so one address can mix them: 8 is written 8, 0x8
        // or 010. It takes 64 bits because one case below passes a number too large for 32.
        const auto number = [&](std::uint64_t n) {
            char buffer[32];
            switch (below(3)) {
            case 0:
                std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(n));
                break;
            case 1:
                std::snprintf(buffer, sizeof buffer, chance(0.5) ? "0x%llx" : "0X%llX",
                    static_cast<unsigned long long>(n));
                break;
            default:
                std::snprintf(buffer, sizeof buffer, "0%llo", static_cast<unsigned long long>(n));
                break;
            }
            return std::string(buffer);
        };
        switch (below(8)) {
        case 0:
            return number(value);
        case 1:
            return number(bytes[0]) + "." + number(value & 0xFFFFFF);
        case 2:
            return number(bytes[0]) + "." + number(bytes[1]) + "." + number(value & 0xFFFF);
        case 3:
            return number(bytes[0]) + "." + number(bytes[1]) + "." + number(bytes[2]) + "." + number(bytes[3])
                + (chance(0.3) ? "." : "");
        case 4: // out of range or too many parts: refused
            // Adding 2^32 gives at least 4294967296, one more than 32 bits can hold.
            return chance(0.5) ? number(std::uint64_t(value) + (std::uint64_t(1) << 32))
                               : std::to_string(bytes[0]) + ".1.2.3.4";
        case 5: // not a number after all: 09, 0x, a name that ends in one
            return chance(0.5) ? asciiLabel() + "." + number(bytes[3]) : "1.09." + std::to_string(bytes[2]);
        case 6:
            return "127." + number(1);
        default:
            return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2])
                + "." + std::to_string(bytes[3]);
        }
    }

    std::string ipv6Host()
    {
        // Zero pieces are made frequent, and three times in ten a whole run is cleared, so that
        // many addresses have something to shorten. start + length is at most 8, which keeps the
        // loop inside the array.
        std::array<unsigned, 8> pieces {};
        for (auto &piece : pieces)
            piece = chance(0.4) ? 0 : unsigned(below(0x10000));
        if (chance(0.3)) {
            const std::size_t start = below(8);
            const std::size_t length = between(1, 8 - start);
            for (std::size_t i = start; i < start + length; ++i)
                pieces[i] = 0;
        }
        const bool upper = chance(0.2);
        const bool zeros = chance(0.2);
        const auto hex = [&](unsigned v) {
            char buffer[8];
            std::snprintf(
                buffer, sizeof buffer, zeros ? (upper ? "%04X" : "%04x") : (upper ? "%X" : "%x"), v);
            return std::string(buffer);
        };
        std::string out = "[";
        switch (below(5)) {
        case 0: // every piece written
            for (std::size_t i = 0; i < 8; ++i)
                out += hex(pieces[i]) + (i < 7 ? ":" : "");
            break;
        case 1: { // "::" somewhere, not always at the longest run
            // Leaves out length pieces from start on, whatever they hold. start 2 and length 3
            // write pieces 0 and 1, "::", then 5 to 7; start 0 and length 8 give "::" alone. The
            // piece before "::" gets no colon of its own, or there would be three in a row.
            const std::size_t start = below(8);
            const std::size_t length = between(1, 8 - start);
            for (std::size_t i = 0; i < start; ++i)
                out += hex(pieces[i]) + (i + 1 < start ? ":" : "");
            out += "::";
            for (std::size_t i = start + length; i < 8; ++i)
                out += hex(pieces[i]) + (i < 7 ? ":" : "");
            break;
        }
        case 2: // IPv4 in the last 32 bits
            out += "::ffff:" + std::to_string(below(256)) + "." + std::to_string(below(256)) + "."
                + std::to_string(below(256)) + "." + std::to_string(below(256));
            break;
        case 3: { // broken
            static constexpr std::array<std::string_view, 8> broken = { "1:2:3", "::1::2",
                "1:2:3:4:5:6:7:8:9", "12345::", "::1.2.3", "::01.2.3.4", ":1::", "g::" };
            out += std::string(pick(broken));
            break;
        }
        default:
            out += hex(pieces[0]) + "::" + hex(pieces[7]);
            break;
        }
        return out + "]";
    }

    std::string anyHost()
    {
        // Half are ASCII names, a fifth international, a tenth each numeric and IPv6, and a
        // twentieth each localhost and h.test.
        const std::size_t roll = below(10);
        if (roll < 5)
            return asciiDomain();
        if (roll < 7)
            return idnDomain();
        if (roll < 8)
            return numericHost();
        if (roll < 9)
            return ipv6Host();
        return chance(0.5) ? "localhost" : "h.test";
    }

    // Characters of a path, query or fragment of a real list, and the ones
    // that trip parsers up.
    std::string pathChar()
    {
        static constexpr std::string_view plain
            = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";
        static constexpr std::string_view odd = "!$&'()*+,;=:@[]\"<>`{}^|' %";
        static constexpr std::string_view unicode = "äöüßéñøå中文日本語한국어пример€™“”–…😀🍕";
        // Of 100 draws about 75 are plain, 10 odd, 8 raw Unicode, 4 percent-encoded Unicode and 3
        // escapes, some of them malformed. None is a bare slash, backslash, "?" or "#", so the
        // callers alone decide where a part of the URL ends. "&" and "=" do occur and can split a
        // query further.
        const std::size_t roll = below(100);
        if (roll < 75)
            return std::string(1, plain[below(plain.size())]);
        if (roll < 85)
            return std::string(1, odd[below(odd.size())]);
        if (roll < 93)
            return pickChar(unicode);
        if (roll < 97) {
            const std::string character = pickChar(unicode);
            return percentEncoded(character, chance(0.3));
        }
        static constexpr std::array<std::string_view, 6> escapes = { "%20", "%2F", "%25", "%zz", "%4", "%%" };
        return std::string(pick(escapes));
    }

    // length counts draws, not bytes: a four-byte character that comes percent-encoded adds 12
    // bytes in one draw.
    std::string text(std::size_t length)
    {
        std::string out;
        for (std::size_t i = 0; i < length; ++i)
            out += pathChar();
        return out;
    }

    std::string path(std::size_t length)
    {
        std::string out;
        // length is the size in bytes from which no further segment is added, so the result can
        // run past it.
        while (out.size() < length) {
            out += chance(0.05) ? "\\" : "/";
            // Of 100 segments about four are ".", four ".." and two percent-encoded dots, which
            // browsers resolve like plain ones.
            const std::size_t roll = below(100);
            if (roll < 4)
                out += ".";
            else if (roll < 8)
                out += "..";
            else if (roll < 10)
                out += pick(
                    std::array<std::string_view, 6> { "%2e", "%2E", ".%2e", "%2e.", "%2E%2e", ".%2E" });
            else
                out += text(between(1, 24));
        }
        if (chance(0.2))
            out += "/";
        return out;
    }

    std::string query(std::size_t length)
    {
        std::string out = "?";
        while (out.size() < length) {
            if (out.size() > 1)
                out += "&";
            switch (below(6)) {
            case 0:
                out += "filter[" + asciiLabel() + "]=" + text(between(1, 10));
                break;
            case 1:
                out += "ids[]=" + std::to_string(below(1000));
                break;
            case 2:
                // This "%" stands bare: an "&" or the end of the query follows it, not two hex
                // digits.
                out += "discount=" + std::to_string(below(100)) + "%";
                break;
            default:
                out += text(between(1, 10)) + "=" + text(between(0, 30));
                break;
            }
        }
        return out;
    }

    std::string fragment()
    {
        // After the first "#", any further "#", "/" and "?" belong to the fragment. The last case
        // is an empty fragment.
        switch (below(4)) {
        case 0:
            return "#/docs#" + asciiLabel();
        case 1:
            return "#" + text(between(0, 30));
        case 2:
            return "#!/" + text(between(1, 20)) + "?a=b#c";
        default:
            return "#";
        }
    }

    std::string scheme()
    {
        // The chances chain: 70 % https, 24 % http, 3 % HTTPS and 3 % HtTp.
        return chance(0.7) ? "https" : chance(0.8) ? "http" : chance(0.5) ? "HTTPS" : "HtTp";
    }

    std::string port(const std::string &scheme)
    {
        // 80 and 443 are drawn without regard to the scheme, so either can turn up as the other
        // scheme's default.
        switch (below(8)) {
        case 0:
            return ":80";
        case 1:
            return ":443";
        case 2:
            return ":" + std::to_string(below(65536));
        case 3:
            // A length of 5 tells https from http in any capitals, and the scheme gets its own
            // default port with a leading zero.
            return scheme.size() == 5 ? ":0443" : ":0080";
        case 4:
            return ":";
        case 5:
            return ":65536";
        case 6:
            return ":8a";
        default:
            return ":" + std::to_string(between(1024, 9999));
        }
    }

    // A long URL of the kind most lists hold.
    std::string everyday(const std::string &host)
    {
        std::string url = scheme() + "://" + host;
        url += path(between(5, 150));
        if (chance(0.6))
            url += query(between(5, 150));
        if (chance(0.3))
            url += fragment();
        return url;
    }

    CorpusUrl next()
    {
        // The limits are running totals: everyday takes 25 of 100, idn-host the 12 from 25 to 36,
        // and so on, with the last 9 left to refused. Moving one limit also changes the share of
        // the kind after it.
        const std::size_t roll = below(100);
        if (roll < 25)
            return { "everyday", everyday(asciiDomain()) };
        if (roll < 37)
            return { "idn-host", everyday(idnDomain()) };
        if (roll < 42) {
            // Only this label is encoded; the dot and the ending stay plain.
            std::string host = idnLabel();
            return { "idn-host-percent-encoded", everyday(percentEncoded(host, chance(0.5)) + "." + tld()) };
        }
        if (roll < 49)
            return { "numeric-host", everyday(numericHost()) };
        if (roll < 55)
            return { "ipv6", everyday(ipv6Host()) };
        if (roll < 62) {
            // Drawn once and kept, because port chooses its padded default by the scheme actually
            // written.
            const std::string s = scheme();
            return { "port", s + "://" + anyHost() + port(s) + path(between(1, 100)) };
        }
        if (roll < 67)
            return { "brackets-in-query",
                "https://" + asciiDomain() + "/list?filter[color]=" + asciiLabel() + "&ids[]=1&ids[]=2" };
        if (roll < 71)
            return { "hash-in-fragment", "https://" + asciiDomain() + "/" + fragment() };
        if (roll < 75)
            return { "backslash",
                scheme() + (chance(0.5) ? ":\\\\" : ":/\\") + anyHost() + "\\back\\slash"
                    + path(between(1, 60)) };
        // Browsers trim spaces and control characters at the ends of a URL but not spaces inside
        // it, so this kind has both.
        if (roll < 80)
            return { "spaces",
                std::string(between(0, 3), ' ') + "https://" + asciiDomain() + "/a b/" + text(20)
                    + "?q=x y#z w" + std::string(between(0, 3), chance(0.5) ? ' ' : '\x01') };
        if (roll < 85)
            return { "duplicate-spelling", duplicateSpelling() };
        if (roll < 90)
            return { "scheme-slashes",
                scheme()
                    + std::string(
                        pick(std::array<std::string_view, 5> { ":", ":/", ":///", ":\\/", ":////" }))
                    + asciiDomain() + path(between(1, 40)) };
        if (roll < 91)
            return { "too-long",
                "https://" + asciiDomain() + "/" + std::string(between(3900, 4000), 'x') + [&] {
                    // Each of these up to 20 characters is 3 bytes raw and 9 once percent-encoded,
                    // so 20 of them add 60 or 180 depending on the form measured.
                    std::string wide;
                    for (std::size_t i = between(0, 20); i > 0; --i)
                        wide += "中";
                    return wide;
                }() };
        return refused();
    }

    // One address in two spellings a browser treats as the same.
    std::string duplicateSpelling()
    {
        const std::string host = asciiDomain();
        const std::string last = asciiLabel();
        // One call returns one variant; the plain spelling, host/last over https, is not added
        // beside it. The last case resolves to last/ with a closing slash.
        switch (below(7)) {
        case 0:
            return "HTTPS://" + host + ":443/" + last;
        case 1:
            return "https://" + host + "/./" + last;
        case 2:
            return "https://" + host + "/y/../" + last;
        case 3:
            // The host's first letter is encoded: abc.net becomes %61bc.net.
            return "https://" + percentEncoded(host.substr(0, 1), false) + host.substr(1) + "/" + last;
        case 4:
            return "https://" + host + "/%2e/" + last;
        case 5:
            return "https:" + host + "/" + last;
        default:
            return "https://" + host + "/" + last + "/sub/%2E%2E";
        }
    }

    CorpusUrl refused()
    {
        const std::string host = asciiDomain();
        switch (below(10)) {
        case 0:
            return { "other-scheme",
                std::string(pick(
                    std::array<std::string_view, 6> { "ftp", "javascript", "mailto", "file", "ws", "data" }))
                    + "://" + host + "/x" };
        case 1:
            return { "no-scheme", host + "/x" };
        case 2:
            return { "userinfo", "https://" + std::string(chance(0.5) ? "user:pass@" : "@") + host + "/x" };
        case 3:
            return { "tab-or-line-feed", "https://" + host + "/a" + (chance(0.5) ? "\t" : "\n") + "b" };
        case 4:
            // The literal is split because \x takes in all hex digits that follow: "\x01b" would
            // be the single character 1B.
            return { "control-character", "https://" + host + "/a\x01" + "b" };
        case 5:
            return { "empty-host",
                std::string(
                    pick(std::array<std::string_view, 3> { "http://?x", "https://:443/x", "http://#x" })) };
        case 6: {
            static constexpr std::string_view forbidden = "<>^| %";
            std::string bad = host;
            // The position lies between the first and the last character, so the host's two ends
            // stay as they were.
            bad.insert(between(1, bad.size() - 1), 1, forbidden[below(forbidden.size())]);
            return { "forbidden-host-character", "https://" + bad + "/x" };
        }
        case 7:
            return { "percent-encoded-forbidden-host", "https://" + host + "%3C/x" };
        case 8:
            return { "broken-idn", "https://xn--a." + host + "/x" };
        default:
            return { "bad-port", "https://" + host + ":99999/x" };
        }
    }

private:
    std::mt19937 m_random;
};

} // namespace

std::vector<CorpusUrl> makeUrlCorpus(std::uint32_t seed, std::size_t count)
{
    // Entries are drawn one by one and equal URLs are not filtered out; a count of 0 gives an
    // empty list.
    Generator generator(seed);
    std::vector<CorpusUrl> corpus;
    corpus.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        corpus.push_back(generator.next());
    return corpus;
}

} // namespace vessaro::testing
