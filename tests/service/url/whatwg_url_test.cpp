// The URL parser on the cases a list of real links brought up, each with the
// serialisation a browser gives, written out.

#include "url/whatwg_url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

namespace vessaro::url {
namespace {

// Test names show the input, with what is not printable ASCII escaped.
void printInput(const char *input, std::ostream *os)
{
    for (const char *p = input; *p; ++p) {
        // Where char is signed, the byte 0xC3 would be negative and widen to FFFFFFC3 below.
        // Through unsigned char it stays 0xC3, so the 'ß' of a case shows as \xC3\x9F. A space is
        // escaped too, as \x20.
        const auto c = static_cast<unsigned char>(*p);
        if (c > 0x20 && c < 0x7F) {
            *os << char(c);
        } else {
            // An escape takes four characters and the closing NUL, so eight bytes are enough.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(c));
            *os << escaped;
        }
    }
}

struct Accepted
{
    // A C string, so a case cannot hold a NUL byte: both the printer and the parser's view of the
    // input would end there.
    const char *input;
    const char *href;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Accepted. Without it the parameter would be shown as raw bytes, here two pointers, which say
// nothing about the case.
void PrintTo(const Accepted &accepted, std::ostream *os)
{
    printInput(accepted.input, os);
}

class AcceptedUrl : public ::testing::TestWithParam<Accepted>
{
};

TEST_P(AcceptedUrl, SerialisesAsABrowserDoes)
{
    const auto result = parseHttpUrl(GetParam().input);
    const auto *parsed = std::get_if<ParsedUrl>(&result);
    // Must be an ASSERT, since parsed is dereferenced next. The streamed message is evaluated on
    // failure alone, when the variant does hold a RefusedUrl; on success std::get would throw.
    ASSERT_NE(parsed, nullptr) << GetParam().input << ": " << std::get<RefusedUrl>(result).message;
    EXPECT_EQ(parsed->href, GetParam().href) << GetParam().input;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, AcceptedUrl, ::testing::Values(
    // Brackets, '#' in a fragment and a '%' that starts no escape stay as they are.
    Accepted { "https://shop.example/list?filter[color]=red", "https://shop.example/list?filter[color]=red" },
    Accepted { "https://shop.example/list?ids[]=1&ids[]=2", "https://shop.example/list?ids[]=1&ids[]=2" },
    Accepted { "https://app.example/#/docs#linux", "https://app.example/#/docs#linux" },
    Accepted { "https://shop.example/sale?discount=50%", "https://shop.example/sale?discount=50%" },
    Accepted { "https://h.test/a%zz/%4", "https://h.test/a%zz/%4" },
    // '\' is '/'.
    Accepted { "http://h.test/back\\slash\\x", "http://h.test/back/slash/x" },
    Accepted { "http:\\\\h.test\\x", "http://h.test/x" },
    Accepted { "https:h.test/x", "https://h.test/x" },
    Accepted { "http:///h.test/x", "http://h.test/x" },
    // One address, four spellings.
    Accepted { "https://h.test:443/x", "https://h.test/x" },
    Accepted { "https://h.test/./x", "https://h.test/x" },
    Accepted { "https://h.test/y/../x", "https://h.test/x" },
    Accepted { "https://h.test/y/%2E%2e/x/%2e", "https://h.test/x/" },
    Accepted { "HTTP://H.TEST:0080/a/..", "http://h.test/" },
    Accepted { "http://h.test:8080", "http://h.test:8080/" },
    // C0 controls and spaces around go; spaces inside are encoded.
    Accepted { " \x01\t http://h.test/a b?c d#e f \n\x1f", "http://h.test/a%20b?c%20d#e%20f" },
    // Each part's percent-encode set.
    Accepted { "http://h.test/\"<>`{}^|'?\"<>`{}^|'#\"<>`{}^|'",
               "http://h.test/%22%3C%3E%60%7B%7D^|'?%22%3C%3E`{}^|%27#%22%3C%3E%60{}^|'" },
    Accepted { "http://h.test/straße?ä=€#ü", "http://h.test/stra%C3%9Fe?%C3%A4=%E2%82%AC#%C3%BC" },
    // IPv4 in its number forms.
    Accepted { "http://0x7f.1:8080/CODE", "http://127.0.0.1:8080/CODE" },
    Accepted { "http://127.1/", "http://127.0.0.1/" },
    Accepted { "http://2130706433/", "http://127.0.0.1/" },
    Accepted { "http://017700000001/", "http://127.0.0.1/" },
    Accepted { "http://0300.0250.0x1.1./", "http://192.168.1.1/" },
    Accepted { "http://0x/", "http://0.0.0.0/" },
    Accepted { "http://1.2.3.09a/", "http://1.2.3.09a/" },
    // IPv6, compressed at the first longest run of zeros.
    Accepted { "http://[0:0:0:0:0:0:0:1]/", "http://[::1]/" },
    Accepted { "http://[1:0:0:2:0:0:0:3]:80/", "http://[1:0:0:2::3]/" },
    Accepted { "http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/" },
    Accepted { "http://[::FFFF:192.168.0.1]/", "http://[::ffff:c0a8:1]/" },
    Accepted { "http://[1:2:3:4:5:6:7::]/", "http://[1:2:3:4:5:6:7:0]/" },
    // Domains: lower case, UTS #46 non-transitional to punycode, percent-decoded first.
    Accepted { "https://S.EXAMPLE.COM./x", "https://s.example.com./x" },
    Accepted { "http://münchen.de/", "http://xn--mnchen-3ya.de/" },
    Accepted { "http://MÜNCHEN.DE/", "http://xn--mnchen-3ya.de/" },
    Accepted { "http://m%C3%BCnchen.de/", "http://xn--mnchen-3ya.de/" },
    Accepted { "http://XN--MNCHEN-3YA.de/", "http://xn--mnchen-3ya.de/" },
    Accepted { "http://faß.de/", "http://xn--fa-hia.de/" },
    Accepted { "http://☃.net/", "http://xn--n3h.net/" },
    Accepted { "http://ｅｘａｍｐｌｅ。com/", "http://example.com/" },
    Accepted { "http://äb--c.de/", "http://xn--b--c-koa.de/" },
    Accepted { "http://-ä-.de/", "http://xn-----via.de/" },
    Accepted { "http://a_b.ä.de/", "http://a_b.xn--4ca.de/" },
    Accepted { "http://مثال.إختبار/", "http://xn--mgbh0fb.xn--kgbechtv/" },
    Accepted { "http://a..b/", "http://a..b/" }
));

// A refusal is pinned by its category and by its exact wording, so rewording a message in the
// parser means changing the entry here as well.
struct Refused
{
    // A hex escape takes in every hex digit that follows. The zero-width joiner case therefore
    // splits its literal before "b.com", or the 'b' would become part of \x8d.
    const char *input;
    Refusal reason;
    const char *message;
};

void PrintTo(const Refused &refused, std::ostream *os) { printInput(refused.input, os); }

class RefusedInput : public ::testing::TestWithParam<Refused>
{
};

TEST_P(RefusedInput, NamesTheReason)
{
    const auto result = parseHttpUrl(GetParam().input);
    const auto *refused = std::get_if<RefusedUrl>(&result);
    // The mirror of the check in AcceptedUrl: if this fails, the variant holds a ParsedUrl, so its
    // href can be shown.
    ASSERT_NE(refused, nullptr) << GetParam().input << " gave " << std::get<ParsedUrl>(result).href;
    // EXPECT lets the message be compared even when the reason is wrong, so one run shows both.
    EXPECT_EQ(refused->reason, GetParam().reason) << refused->message;
    EXPECT_EQ(refused->message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedInput, ::testing::Values(
    Refused { "  \t ", Refusal::Empty, "The URL is empty." },
    Refused { "ftp://h.test/x", Refusal::NotHttp, "The URL's scheme 'ftp' is not http or https." },
    Refused { "h.test/x", Refusal::NotHttp, "The URL does not start with a scheme such as 'https:'." },
    Refused { "https://user:pw@h.test/", Refusal::UserInfo,
              "The URL contains a user name or password (the '@' at position 16)." },
    Refused { "https://@h.test/", Refusal::UserInfo,
              "The URL contains a user name or password (the '@' at position 9)." },
    // The Standard drops tabs and line feeds inside; a list that has them is damaged.
    Refused { " https://h.test/a\tb", Refusal::ControlCharacter,
              "The URL contains a tab (U+0009) at position 18; the list it came from may be damaged." },
    Refused { "https://h.test/a\nb", Refusal::ControlCharacter,
              "The URL contains a line feed (U+000A) at position 17; the list it came from may be damaged." },
    Refused { "https://h.test/a\x7f", Refusal::ControlCharacter,
              "The URL contains the control character U+007F at position 17; the list it came from may be damaged." },
    Refused { "https://h.test/\xc2\x85", Refusal::ControlCharacter,
              "The URL contains the control character U+0085 at position 16; the list it came from may be damaged." },
    Refused { "http://?x", Refusal::NoHost, "The URL has no host." },
    Refused { "http://:80/x", Refusal::NoHost, "The URL has no host." },
    Refused { "http://exam<ple.com/", Refusal::BadHost,
              "The URL's host contains a forbidden character '<' at position 12." },
    Refused { "http://ex%3Cample.com/", Refusal::BadHost,
              "The URL's host contains a forbidden character '<' at position 10." },
    Refused { "http://a b.com/", Refusal::BadHost, "The URL's host contains a forbidden character ' ' (a space) at position 9." },
    Refused { "http://50%/", Refusal::BadHost, "The URL's host contains a forbidden character '%' at position 10." },
    Refused { "http://%FF.com/", Refusal::BadHost, "The URL's host has percent-encoded bytes at position 8 that are not UTF-8." },
    Refused { "http://a.⒈com/", Refusal::BadHost,
              "The URL's host contains '⒈' (U+2488) at position 10, which is not allowed in a domain name." },
    Refused { "http://xn--a.com/", Refusal::BadHost,
              "The URL's host has an xn-- label that is not valid punycode of a valid name." },
    Refused { "http://a\xe2\x80\x8d" "b.com/", Refusal::BadHost,
              "The URL's host has a zero-width joiner or non-joiner where none may stand." },
    Refused { "http://1.2.3.4.5/", Refusal::BadHost,
              "The URL's host ends in a number, but as an IPv4 address it has more than four parts." },
    Refused { "http://256.256.256.256/", Refusal::BadHost,
              "The URL's host ends in a number, but as an IPv4 address it has a part '256' over 255." },
    Refused { "http://4294967296/", Refusal::BadHost,
              "The URL's host ends in a number, but as an IPv4 address it ends in a number too large for its place." },
    Refused { "http://foo.09/", Refusal::BadHost,
              "The URL's host ends in a number, but as an IPv4 address it has a part 'foo' that is not a number." },
    Refused { "http://[::1/", Refusal::BadHost, "The URL's host starts with '[' at position 8 but does not end with ']'." },
    Refused { "http://[1::2::3]/", Refusal::BadHost, "The URL's IPv6 address has a second '::' at position 13." },
    Refused { "http://[::1.2.3]/", Refusal::BadHost, "The URL's IPv6 address has an IPv4 address of fewer than four parts." },
    Refused { "http://[1:2:3]/", Refusal::BadHost, "The URL's IPv6 address has fewer than eight pieces and no '::'." },
    Refused { "http://[g::]/", Refusal::BadHost,
              "The URL's IPv6 address has a character 'g' that does not belong there at position 9." },
    Refused { "http://h.test:65536/", Refusal::Malformed, "The URL's port at position 15 is greater than 65535." },
    Refused { "http://h.test:8a/", Refusal::Malformed, "The URL's port contains 'a' at position 16, which is not a digit." },
    Refused { "http://h.test/\xff", Refusal::Malformed, "The URL is not valid UTF-8 at position 15 (byte 15)." }
));
// clang-format on

TEST(UrlLength, AtMost4096BytesOnceNormalised)
{
    // The head is 15 bytes, so 4081 letters follow and the total is exactly 4096: the limit itself
    // is accepted. An 'a' is not escaped, so input and href are equally long.
    const std::string head = "https://h.test/";
    const std::string fits = head + std::string(4096 - head.size(), 'a');
    EXPECT_TRUE(std::holds_alternative<ParsedUrl>(parseHttpUrl(fits)));
    // 1,000 characters a browser writes as 9 bytes each.
    std::string wide = head;
    // Each character is three bytes in UTF-8 and each byte becomes a three-character escape. The
    // input is 15 + 500 * 3 = 1515 bytes, well under the limit, but its href is 15 + 500 * 9 =
    // 4515. The refusal thus shows that the limit applies to the normalised form.
    for (int i = 0; i < 500; ++i)
        wide += "中";
    const auto result = parseHttpUrl(wide);
    ASSERT_TRUE(std::holds_alternative<RefusedUrl>(result));
    EXPECT_EQ(std::get<RefusedUrl>(result).reason, Refusal::TooLong);
    EXPECT_EQ(std::get<RefusedUrl>(result).message,
        "The URL is 4515 bytes long once normalised; at most 4096 are accepted.");
}

TEST(UrlLength, EveryPartEscapedWhole)
{
    // Four bytes, twelve characters each once escaped, in every part.
    std::string emoji;
    // The count keeps the result within the limit: 80 * 12 = 960 characters in each of four
    // places, plus 15 for the head and 3 separators, make 3858. At 85 it would be 4098 and the URL
    // would be refused as too long.
    for (int i = 0; i < 80; ++i)
        emoji += "\xF0\x9F\x98\x80";
    std::string expected;
    for (int i = 0; i < 80; ++i)
        expected += "%F0%9F%98%80";
    // The "/./" between the two path segments must shrink to one '/', so dot removal is tested
    // next to escaped text.
    const auto result = parseHttpUrl("https://h.test/" + emoji + "/./" + emoji + "?" + emoji + "#" + emoji);
    ASSERT_TRUE(std::holds_alternative<ParsedUrl>(result));
    EXPECT_EQ(std::get<ParsedUrl>(result).href,
        "https://h.test/" + expected + "/" + expected + "?" + expected + "#" + expected);
}

TEST(UrlParts, HostAndPortForTheOwnHostCheck)
{
    const auto result = parseHttpUrl("HTTPS://0x7F.1:8443/x");
    ASSERT_TRUE(std::holds_alternative<ParsedUrl>(result));
    const auto &url = std::get<ParsedUrl>(result);
    EXPECT_EQ(url.scheme, "https");
    EXPECT_EQ(url.host, "127.0.0.1");
    // The port is text, not a number, and is kept here because 8443 is not the default for https.
    EXPECT_EQ(url.port, "8443");
}

} // namespace
} // namespace vessaro::url
