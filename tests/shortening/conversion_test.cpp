/*
 * Checks the conversion from the inside out with no server behind it: the string cuts, the reading
 * of one reply, then whole texts of several lines. Most tests are tables of cases run in one loop,
 * with SCOPED_TRACE naming the case that failed. Conversions get a PageFetch function that answers
 * from memory, so a test decides each reply and can see which URLs were asked, and in what order.
 * Expected strings are spelled out by hand except for request URLs in the joining test, which come
 * from requestUrlFor and are pinned literally in a test of their own.
 */
#include "conversion.h"
#include "error.h"

#include <gtest/gtest.h>

#include <QUrl>

#include <vector>

using namespace Qt::Literals::StringLiterals;
using namespace vessaro;

namespace {

// The host carries a port and the key is exactly ten digits, the form that ValidatesHostAndKey
// accepts. Changing either value also changes the literal URL in
// RequestUrlCarriesTheLineAsOneEncodedValue.
const ShortUrlService service { u"api.test:81"_s, u"0123456789"_s };

// Pastes shortUrl in without escaping it, so a caller can pass JSON escapes such as a backslash
// and u001b and have them reach the parser as written. A quote in it would break the JSON.
QString reply(const QString &shortUrl)
{
    // No white space stands between the members and url_long follows url_short directly, because
    // the plain cut finds its tags only in this layout.
    return u"[{\"url_short\":\""_s + shortUrl + u"\",\"url_long\":\"http://long\",\"type\":0}]"_s;
}

// Answers with the given replies in turn and records every request URL.
struct RecordingFetch
{
    std::vector<QString> replies;
    std::vector<QString> requests;

    // The returned function keeps a pointer to this object, so the recorder must outlive the
    // conversion that calls it and must not be moved meanwhile.
    PageFetch fetch()
    {
        return [this](const QString &requestUrl) {
            requests.push_back(requestUrl);
            // Taken after the push, so the first request has index 0. A request beyond the
            // prepared replies gets a null string instead of reading past the vector, and the
            // extra URL then shows up when requests are compared.
            const size_t i = requests.size() - 1;
            return i < replies.size() ? replies[i] : QString();
        };
    }
};

// Makes CR and LF visible in failure messages, since results differ in just these characters. A
// null and an empty QString both become an empty std::string, so comparisons through it do not
// tell them apart.
std::string show(const QString &text)
{
    return QString(text).replace(u"\r"_s, u"\\r"_s).replace(u"\n"_s, u"\\n"_s).toStdString();
}

} // namespace

TEST(CutFunctions, FollowTheFirstOccurrenceRules)
{
    enum Kind { Left, Right, Between };
    struct Case
    {
        const char *name;
        Kind kind;
        // tag2 is passed on only for Between; Left and Right cases leave it empty.
        QString con, tag1, tag2, expected;
    };
    // An absent tag gives an empty result, never the whole text. Between looks for tag2 after
    // tag1: in "</a><a>v</a>" the leading "</a>" is ignored and the result is "v". An empty tag
    // counts as found at the very start, so the left part is empty and the right part is the whole
    // text.
    const Case cases[] = {
        { "left: text before tag", Left, u"abc|def"_s, u"|"_s, {}, u"abc"_s },
        { "left: tag at position 1", Left, u"|def"_s, u"|"_s, {}, u""_s },
        { "left: first of two tags", Left, u"a|b|c"_s, u"|"_s, {}, u"a"_s },
        { "left: tag missing", Left, u"abc"_s, u"|"_s, {}, u""_s },
        { "left: empty tag found at 1", Left, u"abc"_s, u""_s, {}, u""_s },
        { "left: empty text", Left, u""_s, u"|"_s, {}, u""_s },
        { "right: text after tag", Right, u"abc||def"_s, u"||"_s, {}, u"def"_s },
        { "right: tag ends the text", Right, u"abc||"_s, u"||"_s, {}, u""_s },
        { "right: tag missing", Right, u"abc"_s, u"|"_s, {}, u""_s },
        { "right: empty tag gives whole text", Right, u"abc"_s, u""_s, {}, u"abc"_s },
        { "right: empty text, empty tag", Right, u""_s, u""_s, {}, u""_s },
        { "right: case-sensitive", Right, u"aXb"_s, u"x"_s, {}, u""_s },
        { "between: plain", Between, u"<a>v</a>"_s, u"<a>"_s, u"</a>"_s, u"v"_s },
        { "between: tag2 only before tag1", Between, u"</a><a>v"_s, u"<a>"_s, u"</a>"_s, u""_s },
        { "between: tag2 before and after tag1", Between, u"</a><a>v</a>"_s, u"<a>"_s, u"</a>"_s, u"v"_s },
        { "between: tag1 missing", Between, u"v</a>"_s, u"<a>"_s, u"</a>"_s, u""_s },
        { "between: tag2 missing", Between, u"<a>v"_s, u"<a>"_s, u"</a>"_s, u""_s },
        { "between: adjacent tags", Between, u"<a></a>"_s, u"<a>"_s, u"</a>"_s, u""_s },
        { "between: non-ASCII kept", Between, u"[短网址]"_s, u"["_s, u"]"_s, u"短网址"_s },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString got;
        switch (c.kind) {
        case Left:
            got = GetLeftPart(c.con, c.tag1);
            break;
        case Right:
            got = GetRightPart(c.con, c.tag1);
            break;
        case Between:
            got = GetBetweenPart(c.con, c.tag1, c.tag2);
            break;
        }
        EXPECT_EQ(show(got), show(c.expected));
    }
}

TEST(CutStr, CutsTheShortUrlOutOfAReply)
{
    struct Case
    {
        const char *name;
        QString reply, expected;
    };
    // The quotes are gone from the results, and the cut runs up to the comma before url_long. So
    // "A","type":0 ahead of url_long comes out as A,type:0, while a space between url_short and
    // its colon breaks the tag and gives nothing.
    const Case cases[] = {
        { "service reply", reply(u"http://t.cn/abc"_s), u"http://t.cn/abc"_s },
        { "only the first of two objects",
            u"[{\"url_short\":\"A\",\"url_long\":\"x\"},{\"url_short\":\"B\",\"url_long\":\"y\"}]"_s,
            u"A"_s },
        { "escapes stay as they are", u"{\"url_short\":\"http:\\/\\/t.cn\\/a\",\"url_long\":1}"_s,
            u"http:\\/\\/t.cn\\/a"_s },
        { "member in between becomes part of it", u"{\"url_short\":\"A\",\"type\":0,\"url_long\":\"x\"}"_s,
            u"A,type:0"_s },
        { "white space inside the tag's span misses", u"{\"url_short\" : \"A\",\"url_long\":\"x\"}"_s,
            u""_s },
        { "white space around the value is kept", u"{\"url_short\": \"A\" ,\"url_long\":\"x\"}"_s, u" A "_s },
        { "other member order", u"{\"url_long\":\"x\",\"url_short\":\"A\"}"_s, u""_s },
        { "upper-case tags", u"{\"URL_SHORT\":\"A\",\"URL_LONG\":\"x\"}"_s, u""_s },
        { "error reply", u"{\"error\":\"bad key\",\"error_code\":10006}"_s, u""_s },
        { "error page", u"<html><body>404 Not Found</body></html>"_s, u""_s },
        { "empty body", u""_s, u""_s },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(cutStr(c.reply)), show(c.expected));
    }
}

// A reply laid out otherwise than the cut expects still gives its short URL
// when it is JSON; the cut decides whenever it finds a good short URL.
TEST(ShortUrlInReply, ReadsJsonWhenTheCutFindsNoUrl)
{
    struct Case
    {
        const char *name;
        QString reply, expected;
        // False where shortUrlInReply returns text that is no URL: "A,b" comes back from the cut,
        // but the conversion must drop it.
        bool taken = true; // by the conversion
    };
    const Case cases[] = {
        { "a space after a comma", u"[{\"url_short\":\"http://t/A\", \"url_long\":\"x\"}]"_s,
            u"http://t/A"_s },
        { "pretty-printed",
            u"[\n  {\n    \"url_short\": \"http://t/A\",\n    \"url_long\": \"x\"\n  }\n]\n"_s,
            u"http://t/A"_s },
        { "url_long first", u"{\"url_long\":\"x\",\"url_short\":\"http://t/A\"}"_s, u"http://t/A"_s },
        { "an escaped slash is decoded", u"{\"url_long\":\"x\", \"url_short\":\"http:\\/\\/t.test\\/a\"}"_s,
            u"http://t.test/a"_s },
        { "escapes in the cut: JSON decides", u"{\"url_short\":\"http:\\/\\/t.test\\/a\",\"url_long\":1}"_s,
            u"http://t.test/a"_s },
        { "a member in between: JSON decides",
            u"{\"url_short\":\"http://t.example/abc\",\"title\":\"Winter sale\",\"url_long\":\"x\"}"_s,
            u"http://t.example/abc"_s },
        { "white space around the value: JSON decides",
            u"{\"url_short\": \"http://t/A\" ,\"url_long\":\"x\"}"_s, u"http://t/A"_s },
        { "the cut decides when it is a URL",
            u"{\"url_short\":\"http://t/A\",\"url_long\":\"x\",\"url_short\":\"http://t/B\"}"_s,
            u"http://t/A"_s },
        { "only the first array element", u"[{\"url_long\":\"x\"}, {\"url_short\":\"http://t/B\"}]"_s,
            u""_s },
        { "url_short not a string", u"{\"url_long\":\"x\", \"url_short\":7}"_s, u""_s },
        { "nested deeper", u"{\"data\":{\"url_short\":\"http://t/A\"}}"_s, u""_s },
        { "not JSON", u"url_short: http://t/A, url_long: x"_s, u""_s },
        { "broken JSON", u"{\"url_long\":\"x\", \"url_short\":\"http://t/A\""_s, u""_s },
        { "no URL, no JSON: the cut", u"{url_short:A,b,url_long:x"_s, u"A,b"_s, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(shortUrlInReply(c.reply)), show(c.expected));
        // The conversion reads a reply so, and takes only a URL.
        const PageFetch fetch = [&](const QString &) { return c.reply; };
        EXPECT_EQ(
            show(chkTheUrl(u"http://a.test/1"_s, service, fetch)), show(c.taken ? c.expected : QString()));
    }
}

// What the conversion makes of a reply's short URL: a URL that a browser would
// open, of a sane length, or none, with the reason.
TEST(ShortUrlInReply, TheConversionTakesOnlyGoodShortUrls)
{
    struct Case
    {
        const char *name;
        QString reply, shortUrl;
        QString reasonHas; // when there is no short URL
    };
    const QString longest = u"http://t.test/"_s + QString(LongestShortUrl - 14, u'a');
    const QString tooLong = longest + u'a';
    // The escape character is written as a JSON escape and becomes a control character only when
    // the JSON is decoded, whereas the right-to-left override and the line separator stand in the
    // reply as they are. Both ways must end in a refusal.
    const Case cases[] = {
        { "a plain short URL", reply(u"http://t.test/a"_s), u"http://t.test/a"_s, {} },
        { "https in capitals", reply(u"HTTPS://t.test/a"_s), u"HTTPS://t.test/a"_s, {} },
        { "2,048 characters", reply(longest), longest, {} },
        { "2,049 characters", reply(tooLong), {}, u"2049 characters long, more than 2048"_s },
        { "a megabyte", reply(u"http://t.test/"_s + QString(1 << 20, u'a')), {}, u"more than 2048"_s },
        { "javascript:", reply(u"javascript:alert(1)"_s), {},
            u"no http:// or https:// URL: javascript:alert(1)"_s },
        { "no scheme", reply(u"t.test/a"_s), {}, u"no http:// or https:// URL"_s },
        { "no host", reply(u"http:///a"_s), {}, u"no http:// or https:// URL"_s },
        { "a space", reply(u"http://t.test/a b"_s), {}, u"no http:// or https:// URL"_s },
        { "an escape character", reply(u"http://t.test/a\\u001b[2J"_s), {}, u"no http:// or https:// URL"_s },
        { "a right-to-left override", reply(u"http://t.test/a\u202egpj.exe"_s), {},
            u"no http:// or https:// URL"_s },
        { "a line separator", reply(u"http://t.test/a\u2028b"_s), {}, u"no http:// or https:// URL"_s },
        { "no short URL at all", u"{\"error\":\"none\"}"_s, {}, u"none"_s },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // convertText is used here because it keeps an outcome for each line with its reason;
        // chkTheUrl gives only the joined text.
        const ConversionResult result
            = convertText(u"http://a.test/1"_s, service, [&](const QString &) { return c.reply; });
        ASSERT_FALSE(result.error);
        // Must be fatal, as the checks below index the first outcome.
        ASSERT_EQ(result.outcomes.size(), 1u);
        EXPECT_EQ(result.outcomes[0].shortUrl, c.shortUrl);
        // An empty expected short URL marks a refusal. The megabyte case shows why the size is
        // checked too: its short URL has over 1,048,576 characters, yet the reason must stay
        // within 300.
        if (c.shortUrl.isEmpty()) {
            EXPECT_TRUE(result.outcomes[0].reason().contains(c.reasonHas))
                << result.outcomes[0].reason().left(300).toStdString();
            EXPECT_LE(result.outcomes[0].reason().size(), 300) << "the reason does not carry the whole reply";
        }
    }
}

TEST(ChkTheUrl, JoinsResultsAndSkipsLinesAsTheServiceExpects)
{
    struct Case
    {
        const char *name;
        QString input;
        std::vector<QString> replies;
        std::vector<QString> requestedLines;
        QString expected;
    };
    // Valid JSON without a url_short, so the line was answered but has no result.
    const QString none = u"{\"error\":\"x\"}"_s;
    const Case cases[] = {
        { "empty input", u""_s, {}, {}, u""_s },
        { "no qualifying line", u"https:/a\r\n\r\n  http://b\r\n\thttp://c\r\nftp://d"_s, {}, {}, u""_s },
        { "https lines qualify in any case", u"https://a\r\nHTTPS://B\r\n https://c"_s,
            { reply(u"http://t/A"_s), reply(u"http://t/B"_s) }, { u"https://a"_s, u"HTTPS://B"_s },
            u"http://t/A\r\nhttp://t/B"_s },
        { "two lines", u"http://a\r\nhttp://b"_s, { reply(u"http://t/A"_s), reply(u"http://t/B"_s) },
            { u"http://a"_s, u"http://b"_s }, u"http://t/A\r\nhttp://t/B"_s },
        { "any case of the scheme, line sent as typed", u"HTTP://A.COM\r\nHttp://b"_s,
            { reply(u"http://t/A"_s), reply(u"http://t/B"_s) }, { u"HTTP://A.COM"_s, u"Http://b"_s },
            u"http://t/A\r\nhttp://t/B"_s },
        { "exactly the scheme", u"http://"_s, { reply(u"http://t/A"_s) }, { u"http://"_s }, u"http://t/A"_s },
        { "trailing CR LF and empty lines add nothing", u"http://a\r\n\r\nhttp://b\r\n"_s,
            { reply(u"http://t/A"_s), reply(u"http://t/B"_s) }, { u"http://a"_s, u"http://b"_s },
            u"http://t/A\r\nhttp://t/B"_s },
        { "LF alone does not split", u"http://a\nhttp://b\rc"_s, { reply(u"http://t/A"_s) },
            { u"http://a\nhttp://b\rc"_s }, u"http://t/A"_s },
        { "line sent untrimmed", u"http://a b \t"_s, { reply(u"http://t/A"_s) }, { u"http://a b \t"_s },
            u"http://t/A"_s },
        { "empty, A, empty, B, empty", u"http://1\r\nhttp://2\r\nhttp://3\r\nhttp://4\r\nhttp://5"_s,
            { none, reply(u"http://t/A"_s), none, reply(u"http://t/B"_s), none },
            { u"http://1"_s, u"http://2"_s, u"http://3"_s, u"http://4"_s, u"http://5"_s },
            u"http://t/A\r\n\r\nhttp://t/B\r\n"_s },
        { "empty, empty, C", u"http://1\r\nhttp://2\r\nhttp://3"_s, { none, none, reply(u"http://t/C"_s) },
            { u"http://1"_s, u"http://2"_s, u"http://3"_s }, u"http://t/C"_s },
        { "nothing found at all", u"http://1\r\nhttp://2"_s, { none, none }, { u"http://1"_s, u"http://2"_s },
            u""_s },
        { "same URL twice is asked twice", u"http://a\r\nhttp://a"_s,
            { reply(u"http://t/A"_s), reply(u"http://t/A"_s) }, { u"http://a"_s, u"http://a"_s },
            u"http://t/A\r\nhttp://t/A"_s },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, because replies are picked by the number of requests
        // already recorded.
        RecordingFetch recorder { c.replies, {} };
        const QString got = chkTheUrl(c.input, service, recorder.fetch());
        EXPECT_EQ(show(got), show(c.expected));
        std::vector<QString> expectedRequests;
        // Built with the same function the conversion uses, so this checks which lines are asked
        // and in what order, not how they are encoded.
        for (const QString &line : c.requestedLines)
            expectedRequests.push_back(requestUrlFor(service, line));
        EXPECT_EQ(recorder.requests, expectedRequests);
    }
}

TEST(ChkTheUrl, RequestUrlCarriesTheLineAsOneEncodedValue)
{
    // Holds the characters that would change the URL's meaning if sent raw: &y=2 would become a
    // parameter of its own and #frag would be taken as the fragment. The non-ASCII characters must
    // go out as the percent-encoded bytes of their UTF-8 form.
    const QString line = u"http://a.com/p?x=1&y=2#frag 空格"_s;
    const QString url = requestUrlFor(service, line);
    EXPECT_EQ(url,
        u"http://api.test:81/short_url/shorten.json?source=0123456789&url_long="
        u"http%3A%2F%2Fa.com%2Fp%3Fx%3D1%26y%3D2%23frag%20%E7%A9%BA%E6%A0%BC"_s);
    // Decoding everything after the first url_long= must give back the line exactly, so nothing is
    // lost or encoded twice.
    EXPECT_EQ(QUrl::fromPercentEncoding(url.section(u"url_long="_s, 1).toLatin1()), line);
}

TEST(ChkTheUrl, FirstFailedFetchEndsTheConversionWithItsError)
{
    std::vector<QString> requested;
    const PageFetch failing = [&](const QString &requestUrl) -> QString {
        requested.push_back(requestUrl);
        // The request is recorded before this test, so the second line is the one that fails and
        // it counts among the requests. That is why two are expected below, with the third line
        // never asked.
        if (requested.size() == 2)
            throw Error(7, u"Failed to connect"_s);
        return reply(u"http://t/A"_s);
    };
    try {
        chkTheUrl(u"http://1\r\nhttp://2\r\nhttp://3"_s, service, failing);
        FAIL() << "the error was swallowed";
    } catch (const Error &e) {
        EXPECT_EQ(e.number(), 7);
        EXPECT_EQ(e.description(), u"Failed to connect"_s);
    }
    EXPECT_EQ(requested.size(), 2u) << "lines after the failure are not requested";
}

// The total is known before the first fetch and leaves out "not a url" and the empty last line.
// Two qualifying lines give three calls: 0 of 2 at the start, then one after each line.
TEST(ChkTheUrl, ReportsProgressOverQualifyingLinesOnly)
{
    RecordingFetch recorder { { reply(u"http://t/A"_s), reply(u"http://t/B"_s) }, {} };
    std::vector<std::pair<qsizetype, qsizetype>> steps;
    chkTheUrl(u"http://a\r\nnot a url\r\nhttp://b\r\n"_s, service, recorder.fetch(),
        [&](qsizetype done, qsizetype total) { steps.emplace_back(done, total); });
    const std::vector<std::pair<qsizetype, qsizetype>> expected { { 0, 2 }, { 1, 2 }, { 2, 2 } };
    EXPECT_EQ(steps, expected);
}

TEST(ShortUrlService, ValidatesHostAndKey)
{
    struct Case
    {
        QString host, key;
        bool valid;
    };
    const Case cases[] = {
        { u"api.example.net"_s, u"0123456789"_s, true },
        { u"127.0.0.1:8080"_s, u"0123456789"_s, true },
        { u"evil.test/path?"_s, u"0123456789"_s, false },
        { u"a.test@b.test"_s, u"0123456789"_s, false },
        { u""_s, u"0123456789"_s, false },
        { u"api.example.net"_s, u"012345678"_s, false },
        { u"api.example.net"_s, u"012345678a"_s, false },
        { u"api.example.net"_s, u"01234567890"_s, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host.toStdString() + " / " + c.key.toStdString());
        // Construction checks nothing; only validate() throws, so it stands outside the try block.
        const ShortUrlService s { c.host, c.key };
        if (c.valid) {
            EXPECT_NO_THROW(s.validate());
        } else {
            try {
                s.validate();
                // Not fatal, so the cases after a wrongly accepted one still run.
                ADD_FAILURE() << "accepted";
            } catch (const Error &e) {
                EXPECT_FALSE(e.description().contains(c.key)) << "the key is never repeated in a message";
            }
        }
    }
}
