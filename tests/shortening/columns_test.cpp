// The column form of a line (vessaro-cli --columns): how a line is read into
// its columns and checked, what the request carries, and what the engine makes
// of good and bad lines with the form on and off.
#include "conversion.h"
#include "outcome_text.h"
#include "test_http_server.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QUrlQuery>

using namespace Qt::Literals::StringLiterals;
using namespace vessaro;
using test::TestHttpServer;

namespace {

// Host and key for the tests that build a request URL without sending it. The conversion tests put
// their own server's address in place of the host.
const ShortUrlService service { u"api.test:81"_s, u"0123456789"_s };

// Options with the column form on. The caller chooses the number of parallel requests, because
// some tests must hold for one and for several, and the timeouts keep a stuck connection from
// hanging the test run.
ConversionOptions columnOptions(int parallel)
{
    ConversionOptions options;
    options.parallel = parallel;
    options.columns = true;
    options.fetch.connectTimeout = std::chrono::seconds(5);
    options.fetch.totalTimeout = std::chrono::seconds(30);
    return options;
}

// Answers as a service that knows alias=: the alias is the short URL's path,
// else a code from the long URL's last path segment.
TestHttpServer::Reply aliasAwareReply(const std::string &target)
{
    // Reads the decoded values back out of the request, so an alias that was not sent has to come
    // out empty for the fallback below to apply.
    const QString alias = test::queryValue(target, u"alias"_s);
    const QString longUrl = test::queryValue(target, u"url_long"_s);
    const QString name = alias.isEmpty() ? u"C"_s + longUrl.section(u'/', -1) : alias;
    TestHttpServer::Reply reply;
    reply.body = (u"{\"url_short\":\"http://s/"_s + name + u"\",\"url_long\":\"x\"}"_s).toUtf8();
    return reply;
}

} // namespace

// Calls readLineColumns directly, without a server. The rows fix two rules beyond the single
// checks: accepted values come back exactly as written ("007" stays "007"), and a line with a
// problem keeps its URL but returns the other three columns empty. In the row "five columns" the
// alias "name" and the count 3 would both pass, yet neither is returned.
TEST(ReadLineColumns, EachColumnIsCheckedAsTheServiceChecksIt)
{
    // One input line with the fields expected from it. A null and an empty QString compare equal,
    // so {} in a row means no text and does not tell the two apart.
    struct Row
    {
        const char *name;
        QString line;
        QString url, alias, expires, maxVisits;
        QString problem; // empty: none; else the whole reason
    };
    // The longest alias accepted; a later row adds one more letter to get 65, the shortest that is
    // too long.
    const QString alias64(64, u'a');
    // The rows go through the columns from left to right and sit on both sides of the limits:
    // aliases of 2 and 3, then 64 and 65 characters, and visits of 0 and 1, then the largest
    // signed 64-bit number and one more. 2028 has a 29 February, 2027 and 1900 do not, as a
    // century year is a leap year only when 400 divides it. The full-width digit is a digit to
    // Unicode, so a check that asks for any digit would let it in. In the last row 300 dots are
    // quoted as 100 and an ellipsis.
    const Row rows[] = {
        { "no tab: the whole line is the URL", u"http://a.test/x?y=1"_s, u"http://a.test/x?y=1"_s, {}, {}, {},
            {} },
        { "an alias alone", u"http://a.test/x\tmy-name_2"_s, u"http://a.test/x"_s, u"my-name_2"_s, {}, {},
            {} },
        { "all four", u"https://a.test/x\tNamed\t2027-01-31T12:00:00Z\t10"_s, u"https://a.test/x"_s,
            u"Named"_s, u"2027-01-31T12:00:00Z"_s, u"10"_s, {} },
        { "empty columns are absent", u"http://a.test/x\t\t\t5"_s, u"http://a.test/x"_s, {}, {}, u"5"_s, {} },
        { "a trailing tab", u"http://a.test/x\t"_s, u"http://a.test/x"_s, {}, {}, {}, {} },
        { "the URL column is taken as written", u"http://a.test/x \t\t2027-01-31T12:00:00Z"_s,
            u"http://a.test/x "_s, {}, u"2027-01-31T12:00:00Z"_s, {}, {} },
        { "an alias of 3", u"http://a.test/x\tabc"_s, u"http://a.test/x"_s, u"abc"_s, {}, {}, {} },
        { "an alias of 64", u"http://a.test/x\t"_s + alias64, u"http://a.test/x"_s, alias64, {}, {}, {} },
        { "an alias of 2", u"http://a.test/x\tab"_s, u"http://a.test/x"_s, {}, {}, {},
            u"bad alias \"ab\" in column 2: not 3 to 64 of A-Z a-z 0-9 _ -"_s },
        { "an alias of 65", u"http://a.test/x\t"_s + alias64 + u'a', u"http://a.test/x"_s, {}, {}, {},
            u"bad alias \""_s + alias64 + u"a\" in column 2: not 3 to 64 of A-Z a-z 0-9 _ -"_s },
        { "a slash in the alias", u"http://a.test/x\ta/b/c"_s, u"http://a.test/x"_s, {}, {}, {},
            u"bad alias \"a/b/c\" in column 2: not 3 to 64 of A-Z a-z 0-9 _ -"_s },
        { "a space after the alias", u"http://a.test/x\tname "_s, u"http://a.test/x"_s, {}, {}, {},
            u"bad alias \"name \" in column 2: not 3 to 64 of A-Z a-z 0-9 _ -"_s },
        { "a letter that is not ASCII", u"http://a.test/x\tcafé"_s, u"http://a.test/x"_s, {}, {}, {},
            u"bad alias \"café\" in column 2: not 3 to 64 of A-Z a-z 0-9 _ -"_s },
        { "expires in lower case with a fraction", u"http://a.test/x\t\t2027-01-31t12:00:00.25z"_s,
            u"http://a.test/x"_s, {}, u"2027-01-31t12:00:00.25z"_s, {}, {} },
        { "expires at +00:00", u"http://a.test/x\t\t2027-01-31T12:00:00+00:00"_s, u"http://a.test/x"_s, {},
            u"2027-01-31T12:00:00+00:00"_s, {}, {} },
        { "expires at -00:00", u"http://a.test/x\t\t2027-01-31T12:00:00-00:00"_s, u"http://a.test/x"_s, {},
            u"2027-01-31T12:00:00-00:00"_s, {}, {} },
        { "a leap day", u"http://a.test/x\t\t2028-02-29T00:00:00Z"_s, u"http://a.test/x"_s, {},
            u"2028-02-29T00:00:00Z"_s, {}, {} },
        { "a leap second", u"http://a.test/x\t\t2027-06-30T23:59:60Z"_s, u"http://a.test/x"_s, {},
            u"2027-06-30T23:59:60Z"_s, {}, {} },
        { "expires with another offset", u"http://a.test/x\t\t2027-01-31T12:00:00+01:00"_s,
            u"http://a.test/x"_s, {}, {}, {},
            u"bad expires \"2027-01-31T12:00:00+01:00\" in column 3: not a UTC time as RFC 3339 writes it "
            u"(2027-01-31T12:00:00Z)"_s },
        { "expires without a zone", u"http://a.test/x\t\t2027-01-31T12:00:00"_s, u"http://a.test/x"_s, {}, {},
            {},
            u"bad expires \"2027-01-31T12:00:00\" in column 3: not a UTC time as RFC 3339 writes it "
            u"(2027-01-31T12:00:00Z)"_s },
        { "a date alone", u"http://a.test/x\t\t2027-01-31"_s, u"http://a.test/x"_s, {}, {}, {},
            u"bad expires \"2027-01-31\" in column 3: not a UTC time as RFC 3339 writes it "
            u"(2027-01-31T12:00:00Z)"_s },
        { "29 February of a common year", u"http://a.test/x\t\t2027-02-29T00:00:00Z"_s, u"http://a.test/x"_s,
            {}, {}, {},
            u"bad expires \"2027-02-29T00:00:00Z\" in column 3: not a UTC time as RFC 3339 writes it "
            u"(2027-01-31T12:00:00Z)"_s },
        { "1900 is no leap year", u"http://a.test/x\t\t1900-02-29T00:00:00Z"_s, u"http://a.test/x"_s, {}, {},
            {},
            u"bad expires \"1900-02-29T00:00:00Z\" in column 3: not a UTC time as RFC 3339 writes it "
            u"(2027-01-31T12:00:00Z)"_s },
        { "hour 24", u"http://a.test/x\t\t2027-01-31T24:00:00Z"_s, u"http://a.test/x"_s, {}, {}, {},
            u"bad expires \"2027-01-31T24:00:00Z\" in column 3: not a UTC time as RFC 3339 writes it "
            u"(2027-01-31T12:00:00Z)"_s },
        { "month 13", u"http://a.test/x\t\t2027-13-01T00:00:00Z"_s, u"http://a.test/x"_s, {}, {}, {},
            u"bad expires \"2027-13-01T00:00:00Z\" in column 3: not a UTC time as RFC 3339 writes it "
            u"(2027-01-31T12:00:00Z)"_s },
        { "a dot and no fraction", u"http://a.test/x\t\t2027-01-31T12:00:00.Z"_s, u"http://a.test/x"_s, {},
            {}, {},
            u"bad expires \"2027-01-31T12:00:00.Z\" in column 3: not a UTC time as RFC 3339 writes it "
            u"(2027-01-31T12:00:00Z)"_s },
        { "a space for the T", u"http://a.test/x\t\t2027-01-31 12:00:00Z"_s, u"http://a.test/x"_s, {}, {}, {},
            u"bad expires \"2027-01-31 12:00:00Z\" in column 3: not a UTC time as RFC 3339 writes it "
            u"(2027-01-31T12:00:00Z)"_s },
        { "full-width digits", u"http://a.test/x\t\t２027-01-31T12:00:00Z"_s, u"http://a.test/x"_s, {}, {},
            {},
            u"bad expires \"２027-01-31T12:00:00Z\" in column 3: not a UTC time as RFC 3339 writes it "
            u"(2027-01-31T12:00:00Z)"_s },
        { "max_visits 1", u"http://a.test/x\t\t\t1"_s, u"http://a.test/x"_s, {}, {}, u"1"_s, {} },
        { "max_visits with leading zeros", u"http://a.test/x\t\t\t007"_s, u"http://a.test/x"_s, {}, {},
            u"007"_s, {} },
        { "the largest max_visits", u"http://a.test/x\t\t\t9223372036854775807"_s, u"http://a.test/x"_s, {},
            {}, u"9223372036854775807"_s, {} },
        { "one more than the largest", u"http://a.test/x\t\t\t9223372036854775808"_s, u"http://a.test/x"_s,
            {}, {}, {}, u"bad max_visits \"9223372036854775808\" in column 4: not a whole number from 1"_s },
        { "max_visits 0", u"http://a.test/x\t\t\t0"_s, u"http://a.test/x"_s, {}, {}, {},
            u"bad max_visits \"0\" in column 4: not a whole number from 1"_s },
        { "a sign", u"http://a.test/x\t\t\t+3"_s, u"http://a.test/x"_s, {}, {}, {},
            u"bad max_visits \"+3\" in column 4: not a whole number from 1"_s },
        { "a fraction", u"http://a.test/x\t\t\t1.5"_s, u"http://a.test/x"_s, {}, {}, {},
            u"bad max_visits \"1.5\" in column 4: not a whole number from 1"_s },
        { "a space before the number", u"http://a.test/x\t\t\t 2"_s, u"http://a.test/x"_s, {}, {}, {},
            u"bad max_visits \" 2\" in column 4: not a whole number from 1"_s },
        { "the first bad column is named", u"http://a.test/x\tab\tsoon\t0"_s, u"http://a.test/x"_s, {}, {},
            {}, u"bad alias \"ab\" in column 2: not 3 to 64 of A-Z a-z 0-9 _ -"_s },
        { "five columns", u"http://a.test/x\tname\t\t3\tnote"_s, u"http://a.test/x"_s, {}, {}, {},
            u"5 columns: the column form has at most 4 (URL, alias, expires, max_visits)"_s },
        { "empty fifth column", u"http://a.test/x\t\t\t\t"_s, u"http://a.test/x"_s, {}, {}, {},
            u"5 columns: the column form has at most 4 (URL, alias, expires, max_visits)"_s },
        { "a long value is cut in the reason", u"http://a.test/x\t"_s + QString(300, u'.'),
            u"http://a.test/x"_s, {}, {}, {},
            u"bad alias \""_s + QString(100, u'.') + u"…\" in column 2: not 3 to 64 of A-Z a-z 0-9 _ -"_s },
    };
    for (const Row &row : rows) {
        // The row's name goes into each failure message. The checks below are EXPECTs, so one
        // wrong field hides neither the others nor the rows that follow.
        SCOPED_TRACE(row.name);
        const LineColumns columns = readLineColumns(row.line);
        EXPECT_EQ(columns.url, row.url);
        EXPECT_EQ(columns.alias, row.alias);
        EXPECT_EQ(columns.expires, row.expires);
        EXPECT_EQ(columns.maxVisits, row.maxVisits);
        // The whole text is compared, since the reason must name the first bad column, quote its
        // value and say what was wanted.
        EXPECT_EQ(columns.problem, row.problem);
    }
}

// Each column goes in as a value of its own, percent-encoded: a "+" stays a
// plus sign, and an "&" in the long URL cannot add a parameter.
TEST(ReadLineColumns, TheRequestCarriesEachColumnGivenAsOneEncodedValue)
{
    // The long URL contains "&alias=evil" while the alias column says "sale". Sent unencoded, the
    // request would hold two alias parameters; encoded, the first one stays inside url_long as
    // %26alias%3Devil.
    const LineColumns columns
        = readLineColumns(u"http://a.test/p?x=1&alias=evil\tsale\t2027-01-31T12:00:00+00:00\t5"_s);
    // Asserted before the request is built, because a line with a problem has its later columns
    // emptied and the comparison below would then mislead.
    ASSERT_TRUE(columns.problem.isEmpty()) << columns.problem.toStdString();
    const QString url = requestUrlFor(service, columns);
    EXPECT_EQ(url,
        u"http://api.test:81/short_url/shorten.json?source=0123456789&url_long="
        u"http%3A%2F%2Fa.test%2Fp%3Fx%3D1%26alias%3Devil&alias=sale&expires=2027-01-31T12%3A00%3A00%2B00%3A00"
        u"&max_visits=5"_s);
    // Cuts off scheme and host, leaving the path and query as a server would receive them.
    // Decoding that must give the input back: a bare "+" would be read as a space in a
    // form-encoded query, so it has to travel as %2B.
    const std::string target = url.section(u"api.test:81"_s, 1).toStdString();
    EXPECT_EQ(test::queryValue(target, u"url_long"_s), u"http://a.test/p?x=1&alias=evil"_s);
    EXPECT_EQ(test::queryValue(target, u"expires"_s), u"2027-01-31T12:00:00+00:00"_s);

    // Columns left out or empty are not sent at all.
    EXPECT_EQ(requestUrlFor(service, readLineColumns(u"http://a.test/\t\t\t"_s)),
        requestUrlFor(service, u"http://a.test/"_s));
    // The 7 stands in the fourth column although the two before it are empty. Position decides
    // what a value means, so empty columns must be counted even though they add nothing to the
    // request.
    EXPECT_EQ(requestUrlFor(service, readLineColumns(u"http://a.test/\t\t\t7"_s)),
        requestUrlFor(service, u"http://a.test/"_s) + u"&max_visits=7"_s);
}

// An empty result from aliasProblem means the short URL is acceptable. The rows show that the
// alias is compared with the whole last path segment: "links/sale" passes, while "presale", which
// merely ends in it, and "sale/x", which has it further up, do not.
TEST(AliasProblem, TheShortUrlMustBeNamedAsAsked)
{
    struct Row
    {
        QString shortUrl, alias;
        bool fine;
    };
    const Row rows[] = {
        { u"http://s.test/sale"_s, u"sale"_s, true }, { u"https://s.test/links/sale"_s, u"sale"_s, true },
        { u"http://s.test/Ab3dE9x"_s, u"sale"_s, false }, { u"http://s.test/presale"_s, u"sale"_s, false },
        { u"http://s.test/Sale"_s, u"sale"_s, false }, // names are case-sensitive
        { u"http://s.test/sale/x"_s, u"sale"_s, false },
        { u"http://s.test/Ab3dE9x"_s, u""_s, true }, // no alias was asked for
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.shortUrl.toStdString() + " " + row.alias.toStdString());
        // With an empty alias there is nothing to compare, so the made-up code in the last row
        // passes.
        const QString problem = aliasProblem(row.shortUrl, row.alias);
        EXPECT_EQ(problem.isEmpty(), row.fine) << problem.toStdString();
    }
}

// With the form on, good lines are asked with their columns and a bad column
// costs its line alone, asking nothing, at any --parallel; a run of bad lines
// longer than the look-ahead does not hold up the lines after it.
TEST(ConvertColumns, BadColumnsCostTheirLineAloneAndAskNothing)
{
    QStringList lines { u"http://a.test/plain"_s, u"http://a.test/named\tsale"_s, u"words\twith a tab"_s,
        u"http://a.test/short\tab"_s, u"http://a.test/ends\t\t2027-01-31T12:00:00Z\t3"_s };
    for (int i = 0; i < 200; ++i)
        lines << u"http://a.test/bad%1\t\t\t0"_s.arg(i);
    lines << u"http://a.test/last\tlast-one"_s << u"http://a.test/wide\ta\tb\tc\td"_s;
    // Joined with CRLF to show that the line ending is no part of the last column. A carriage
    // return left on "sale" would make it a bad alias.
    const QString input = lines.join(u"\r\n"_s);

    for (const int parallel : { 1, 8 }) {
        SCOPED_TRACE(parallel);
        TestHttpServer server(aliasAwareReply);
        std::vector<qsizetype> settledLines;
        ConversionOptions options = columnOptions(parallel);
        // Notes the input line of each outcome in the order it is handed over, so that order can
        // be checked after the conversion.
        options.settled = [&](const LineOutcome &line) { settledLines.push_back(line.inputLine); };
        const ConversionResult result
            = convertText(input, { server.hostAndPort(), u"0123456789"_s }, options);
        ASSERT_FALSE(result.error) << test::outcomeText(result);
        ASSERT_EQ(result.outcomes.size(), lines.size() - 1) << test::outcomeText(result);
        EXPECT_EQ(result.passedOver, std::vector<qsizetype> { 3 });
        EXPECT_EQ(settledLines.size(), size_t(lines.size())) << "every line is handed on, in order";
        EXPECT_TRUE(std::is_sorted(settledLines.begin(), settledLines.end()));

        const auto outcomeOf = [&](qsizetype inputLine) {
            const auto at = std::find_if(result.outcomes.begin(), result.outcomes.end(),
                [&](const LineOutcome &o) { return o.inputLine == inputLine; });
            return at == result.outcomes.end() ? LineOutcome {} : *at;
        };
        EXPECT_EQ(outcomeOf(1).shortUrl, u"http://s/Cplain"_s);
        EXPECT_EQ(outcomeOf(2).shortUrl, u"http://s/sale"_s);
        EXPECT_EQ(outcomeOf(2).longUrl, u"http://a.test/named"_s) << "the long URL is the URL column";
        // A bad column leaves the short URL empty, but the URL column is kept, so the outcome can
        // still say which address it was about.
        EXPECT_EQ(outcomeOf(4).shortUrl, u""_s);
        EXPECT_TRUE(outcomeOf(4).badColumn);
        EXPECT_EQ(outcomeOf(4).longUrl, u"http://a.test/short"_s);
        EXPECT_EQ(outcomeOf(4).reason(), u"bad alias \"ab\" in column 2: not 3 to 64 of A-Z a-z 0-9 _ -"_s);
        EXPECT_EQ(outcomeOf(5).shortUrl, u"http://s/Cends"_s);
        EXPECT_EQ(outcomeOf(6).reason(), u"bad max_visits \"0\" in column 4: not a whole number from 1"_s);
        EXPECT_EQ(outcomeOf(206).shortUrl, u"http://s/last-one"_s);
        EXPECT_TRUE(outcomeOf(207).reason().startsWith(u"5 columns: "_s))
            << outcomeOf(207).reason().toStdString();
        EXPECT_EQ(result.withoutShortUrl(), 202);

        const std::vector<std::string> targets = server.targets();
        ASSERT_EQ(targets.size(), 4u) << "only the good lines are asked";
        QStringList asked;
        for (const std::string &target : targets)
            asked << test::queryValue(target, u"url_long"_s);
        // With eight requests at a time the order of arrival is not fixed, so the addresses are
        // sorted before comparing. The loop below finds its requests by url_long for the same
        // reason.
        asked.sort();
        EXPECT_EQ(asked,
            (QStringList { u"http://a.test/ends"_s, u"http://a.test/last"_s, u"http://a.test/named"_s,
                u"http://a.test/plain"_s }));
        for (const std::string &target : targets) {
            if (test::queryValue(target, u"url_long"_s) == u"http://a.test/ends"_s) {
                EXPECT_EQ(test::queryValue(target, u"expires"_s), u"2027-01-31T12:00:00Z"_s);
                EXPECT_EQ(test::queryValue(target, u"max_visits"_s), u"3"_s);
                EXPECT_EQ(target.find("alias="), std::string::npos) << target;
            } else if (test::queryValue(target, u"url_long"_s) == u"http://a.test/plain"_s) {
                EXPECT_EQ(target.find("&alias="), std::string::npos) << target;
                EXPECT_EQ(target.find("&expires="), std::string::npos) << target;
                EXPECT_EQ(target.find("&max_visits="), std::string::npos) << target;
            }
        }
    }
}

// Lines that are all bad ask nothing, yet are settled, in order, and counted
// as done.
TEST(ConvertColumns, AllLinesBadAskNothingAndSettleInOrder)
{
    // The aliases "x" and "yy" have one and two characters, below the minimum of three. The server
    // is there to prove that no request reaches it.
    TestHttpServer server(aliasAwareReply);
    ConversionOptions options = columnOptions(4);
    std::vector<std::pair<qsizetype, qsizetype>> progress;
    options.progress = [&](qsizetype done, qsizetype total) { progress.emplace_back(done, total); };
    const ConversionResult result = convertText(
        u"http://a.test/1\tx\r\nhttp://a.test/2\tyy"_s, { server.hostAndPort(), u"0123456789"_s }, options);
    ASSERT_FALSE(result.error) << test::outcomeText(result);
    ASSERT_EQ(result.outcomes.size(), 2u);
    EXPECT_TRUE(result.outcomes[0].badColumn);
    EXPECT_TRUE(result.outcomes[1].badColumn);
    EXPECT_TRUE(server.targets().empty());
    // Lines settled without a request still count as progress, so the last report must be 2 of 2;
    // otherwise a display fed by it would stop short of the end.
    EXPECT_EQ(progress.back(), (std::pair<qsizetype, qsizetype> { 2, 2 }));
}

// A service that does not know alias= gives a code of its own: the line gave
// no short URL of the name asked for, and says which it got.
TEST(ConvertColumns, AShortUrlWithoutTheAliasAskedForIsNoShortUrl)
{
    // Gives the same code whatever is asked, so the two lines below differ only in what they asked
    // for.
    TestHttpServer server([](const std::string &) {
        TestHttpServer::Reply reply;
        reply.body = "{\"url_short\":\"http://s/Ab3dE9x\",\"url_long\":\"x\"}";
        return reply;
    });
    const ConversionResult result = convertText(u"http://a.test/x\tsale\r\nhttp://a.test/y\t\t\t4"_s,
        { server.hostAndPort(), u"0123456789"_s }, columnOptions(1));
    ASSERT_EQ(result.outcomes.size(), 2u) << test::outcomeText(result);
    EXPECT_EQ(result.outcomes[0].shortUrl, u""_s);
    // The reason keeps status 200, as the exchange itself succeeded, and quotes the short URL
    // received so that the user can still find it.
    EXPECT_EQ(result.outcomes[0].reason(),
        u"HTTP 200: the short URL in the reply, http://s/Ab3dE9x, is not named sale: the service may not "
        u"know "
        u"alias="_s);
    EXPECT_EQ(result.outcomes[1].shortUrl, u"http://s/Ab3dE9x"_s) << "no alias was asked for";
}

// Off, as in the window, a tab is part of the long URL: the line is sent
// whole, as it always was, and nothing else is asked.
TEST(ConvertColumns, OffATabIsPartOfTheLongUrl)
{
    TestHttpServer server(aliasAwareReply);
    // Starts from the same options as the other tests and switches off the form alone, so nothing
    // else can explain a different result.
    ConversionOptions options = columnOptions(1);
    options.columns = false;
    // With the form on this line would be refused, having five columns and a max_visits of 0.
    // Getting through shows that its tabs are neither split nor checked.
    const QString line = u"http://a.test/x\tsale\t2027-01-31T12:00:00Z\t0\textra"_s;
    const ConversionResult result = convertText(line, { server.hostAndPort(), u"0123456789"_s }, options);
    ASSERT_EQ(result.outcomes.size(), 1u) << test::outcomeText(result);
    EXPECT_EQ(result.outcomes[0].longUrl, line);
    EXPECT_FALSE(result.outcomes[0].badColumn);
    ASSERT_EQ(server.targets().size(), 1u);
    // The decoded value equals the whole line, tabs included, so nothing was cut off or changed on
    // the way.
    EXPECT_EQ(test::queryValue(server.targets()[0], u"url_long"_s), line);
    EXPECT_EQ(server.targets()[0].find("&alias="), std::string::npos);
    EXPECT_EQ(server.targets()[0].find("&max_visits="), std::string::npos);
    EXPECT_FALSE(ConversionOptions {}.columns) << "off unless a caller turns it on";
}
