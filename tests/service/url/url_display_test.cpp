// Long URLs as an address bar shows them: what is decoded, and what stays
// encoded because it would hide or change what the URL says.

#include "url/url_display.h"

#include <gtest/gtest.h>

#include <string>

namespace vessaro::url {
namespace {

// Checks two conversions of URL text against expected strings. A parameterised suite runs
// addressBarText over a table of stored URLs, one test per row, and compares the result with the
// text to be shown. A separate test runs storedUrlText, which goes the other way and turns
// readable characters into percent escapes. The rows share no state and need no order.
struct DisplayCase
{
    const char *name;
    const char *stored;
    const char *shown;
};

class AddressBarTest : public ::testing::TestWithParam<DisplayCase>
{
};

TEST_P(AddressBarTest, ShowsWhatIsSafeDecodedAndTheRestEncoded)
{
    EXPECT_EQ(addressBarText(GetParam().stored), GetParam().shown);
}

// Escapes are decoded only when their bytes form valid UTF-8 for a character that may be shown:
// %C3%A9 is U+00E9 and becomes é. %C0%AF is an overlong form of a slash, %ED%A0%80 is the
// surrogate U+D800, and %E4%B8 lacks its third byte, so all three stay. SafeNextToUnsafe pins that
// the choice is made per character and not for the whole URL.
const DisplayCase kDisplayCases[] = {
    { "PlainAscii", "https://example.com/a/b?c=d#e", "https://example.com/a/b?c=d#e" },
    { "UtfEightInThePath", "https://example.com/caf%C3%A9/%E4%B8%AD%E6%96%87",
        "https://example.com/café/中文" },
    { "LowerCaseHexToo", "https://example.com/caf%c3%a9", "https://example.com/café" },
    { "QueryAndFragment", "https://example.com/?q=%D0%BC%D0%B8%D1%80#%C3%A9",
        "https://example.com/?q=мир#é" },
    { "FourByteCharacter", "https://example.com/%F0%9F%98%80", "https://example.com/😀" },
    { "PunycodeHost", "https://xn--bcher-kva.example/", "https://bücher.example/" },
    { "PunycodeHostWithPort", "http://xn--bcher-kva.example:8080/x", "http://bücher.example:8080/x" },
    { "InvalidPunycodeStays", "https://xn--a.example/", "https://xn--a.example/" },
    { "Ipv6HostStays", "http://[::1]:8080/%C3%A9", "http://[::1]:8080/é" },
    { "EncodedDelimitersStay", "https://example.com/a%2Fb%3Fc%23d%25e%20f",
        "https://example.com/a%2Fb%3Fc%23d%25e%20f" },
    { "EncodedAsciiLettersStay", "https://example.com/%41", "https://example.com/%41" },
    { "ControlStays", "https://example.com/%00%0A%7F", "https://example.com/%00%0A%7F" },
    { "C1ControlStays", "https://example.com/%C2%85", "https://example.com/%C2%85" },
    { "BidiOverrideStays", "https://example.com/a%E2%80%AEgpj.exe", "https://example.com/a%E2%80%AEgpj.exe" },
    { "BidiIsolateStays", "https://example.com/%E2%81%A6x", "https://example.com/%E2%81%A6x" },
    { "RightToLeftMarkStays", "https://example.com/%E2%80%8F", "https://example.com/%E2%80%8F" },
    { "ZeroWidthSpaceStays", "https://example.com/a%E2%80%8Bb", "https://example.com/a%E2%80%8Bb" },
    { "NoBreakSpaceStays", "https://example.com/a%C2%A0b", "https://example.com/a%C2%A0b" },
    { "IdeographicSpaceStays", "https://example.com/a%E3%80%80b", "https://example.com/a%E3%80%80b" },
    { "LookAlikeSlashStays", "https://example.com/a%E2%88%95b", "https://example.com/a%E2%88%95b" },
    { "FullwidthQuestionMarkStays", "https://example.com/a%EF%BC%9Fb", "https://example.com/a%EF%BC%9Fb" },
    { "LockStays", "https://example.com/%F0%9F%94%92", "https://example.com/%F0%9F%94%92" },
    { "HangulFillerStays", "https://example.com/%E3%85%A4", "https://example.com/%E3%85%A4" },
    { "PrivateUseStays", "https://example.com/%EE%80%80", "https://example.com/%EE%80%80" },
    { "InvalidUtfEightStays", "https://example.com/%C3%28%FF", "https://example.com/%C3%28%FF" },
    { "OverlongStays", "https://example.com/%C0%AF", "https://example.com/%C0%AF" },
    { "SurrogateStays", "https://example.com/%ED%A0%80", "https://example.com/%ED%A0%80" },
    { "TruncatedSequenceStays", "https://example.com/%E4%B8", "https://example.com/%E4%B8" },
    { "SafeNextToUnsafe", "https://example.com/%C3%A9%E2%80%AE%C3%A9", "https://example.com/é%E2%80%AEé" },
    { "LoneEscapeStays", "https://example.com/100%", "https://example.com/100%" },
};

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AddressBarTest, ::testing::ValuesIn(kDisplayCases),
    [](const ::testing::TestParamInfo<DisplayCase> &info) { return std::string(info.param.name); });

TEST(StoredUrlText, EncodesWhatIsNotAsciiAsTheParserDoes)
{
    EXPECT_EQ(storedUrlText("café"), "caf%C3%A9");
    // The space, the slash and the question mark are ASCII and pass through, so this is no general
    // percent-encoder.
    EXPECT_EQ(storedUrlText("/a b?c"), "/a b?c");
    // U+4E2D takes three bytes in UTF-8, E4 B8 AD, and each byte gets its own escape in upper-case
    // hex.
    EXPECT_EQ(storedUrlText("中"), "%E4%B8%AD");
    EXPECT_EQ(storedUrlText(""), "");
}

} // namespace
} // namespace vessaro::url
