/*
 * Builds scripted replies for a loopback HTTP server, together with the outcome a conversion
 * should reach for each. One part is a fixed table whose rows pair a reply function with the
 * expected short URL, reason or error, and with the tries and waits expected on the way. The other
 * part serves whole lists, where the line number, and sometimes the attempt, decides what comes
 * back. The reply functions keep no state of their own, so the same line and attempt give the same
 * reply in whatever order requests arrive.
 */
#include "reply_kinds.h"

#include "line_server.h"

using namespace Qt::Literals::StringLiterals;

namespace vessaro::test {

namespace {

using Reply = TestHttpServer::Reply;

// The interval counts between single bytes, so the whole body may take longer than the stall
// time-out without a stall: "abcd" at 1200 ms has three gaps, 3.6 s in all, against a limit of 2
// s.
Reply dripping(QByteArray body, std::chrono::milliseconds interval)
{
    Reply reply = answer(200, std::move(body));
    reply.behaviour = TestHttpServer::Behaviour::Drip;
    reply.dripInterval = interval;
    return reply;
}

} // namespace

const std::vector<ReplyKind> &replyKinds()
{
    // The errors' numbers: libcurl's for a time-out, and ours (error_numbers.h).
    constexpr int kTimedOut = 28;
    // Written as plain numbers here, so a change in error_numbers.h has to be repeated in these
    // two constants.
    constexpr int kKeyRefused = 1101;
    constexpr int kServiceBusy = 1102;
    // Takes its number from kReplyKindStall, giving "came for 2 s", so the expected text follows
    // the constant when it changes.
    const QString stalled = u"No byte of the reply came for %1 s"_s.arg(kReplyKindStall.count());
    // Built on the first call and kept until the program ends, so references to the table or its
    // rows stay valid. The rows are filled by position in the order of ReplyKind's fields; a row
    // that leaves out the last one gets endsByStall = false.
    static const std::vector<ReplyKind> kinds = {
        { "200 with a short URL", [](int line, int) { return shortUrlReply(line); }, u"http://s/S%1"_s, {}, 0,
            {}, 1, {} },
        { "200 without a short URL", [](int, int) { return answer(200, "{\"error\":\"nothing here\"}"); }, {},
            u"HTTP 200: nothing here"_s, 0, {}, 1, {} },
        { "400 with error.message",
            [](int, int) { return answer(400, "{\"error\":{\"message\":\"bad url\",\"code\":7}}"); }, {},
            u"HTTP 400: bad url"_s, 0, {}, 1, {} },
        { "404 with a page",
            [](int, int) { return answer(404, "<html><body>\n  Not  here\n</body></html>"); }, {},
            u"HTTP 404: <html><body> Not here </body></html>"_s, 0, {}, 1, {} },
        { "500 with a message", [](int, int) { return answer(500, "{\"message\":\"boom\"}"); }, {},
            u"HTTP 500: boom"_s, 0, {}, 1, {} },
        { "500 with an empty body", [](int, int) { return answer(500, ""); }, {}, u"HTTP 500"_s, 0, {}, 1,
            {} },
        { "401 ends at once", [](int, int) { return answer(401, "{\"error\":\"who are you\"}"); }, {}, {},
            kKeyRefused, u"HTTP 401: who are you"_s, 1, {} },
        { "403 ends at once", [](int, int) { return answer(403, "{\"error\":\"wrong key\"}"); }, {}, {},
            kKeyRefused, u"HTTP 403: wrong key"_s, 1, {} },
        { "403 naming a blocked host (an older vessaro-server) costs that line alone",
            [](int, int) {
                // The same status as the "wrong key" row above, yet error stays 0: the code in the
                // body, not the 403 alone, decides whether the conversion goes on.
                return answer(403,
                    "{\"error\":{\"code\":24,\"message\":\"Links to this host are not accepted here.\"}}");
            },
            {}, u"HTTP 403: Links to this host are not accepted here."_s, 0, {}, 1, {} },
        { "422 naming a blocked host costs that line alone",
            [](int, int) {
                return answer(422,
                    "{\"error\":{\"code\":24,\"message\":\"Links to this host are not accepted here.\"}}");
            },
            {}, u"HTTP 422: Links to this host are not accepted here."_s, 0, {}, 1, {} },
        { "401 naming a bad long URL costs that line alone",
            [](int, int) { return answer(401, "{\"error\":{\"code\":11,\"message\":\"not an http URL\"}}"); },
            {}, u"HTTP 401: not an http URL"_s, 0, {}, 1, {} },
        { "403 naming an unknown key ends at once",
            [](int, int) {
                // The counterpart to code 24: with code 21 a 403 does end the conversion.
                return answer(
                    403, "{\"error\":{\"code\":21,\"message\":\"The application key is not known.\"}}");
            },
            {}, {}, kKeyRefused, u"HTTP 403: The application key is not known."_s, 1, {} },
        { "a short URL of a megabyte is none",
            [](int, int) {
                return answer(200,
                    "{\"url_short\":\"http://t.test/" + QByteArray(1 << 20, 'a') + "\",\"url_long\":\"x\"}");
            },
            {},
            u"HTTP 200: the short URL in the reply is %1 characters long, more than 2048"_s.arg(
                14 + (1 << 20)),
            0, {}, 1, {} },
        { "a javascript: short URL is none",
            [](int, int) {
                return answer(200, "{\"url_short\":\"javascript:alert(1)\",\"url_long\":\"x\"}");
            },
            {}, u"HTTP 200: the short URL in the reply is no http:// or https:// URL: javascript:alert(1)"_s,
            0, {}, 1, {} },
        { "a member between url_short and url_long: the JSON value",
            [](int line, int) {
                return answer(200,
                    "{\"url_short\":\"http://t.example/" + QByteArray::number(line)
                        + "\",\"title\":\"Winter sale\",\"url_long\":\"x\"}");
            },
            u"http://t.example/%1"_s, {}, 0, {}, 1, {} },
        { "429 with Retry-After: 1, then a short URL",
            [](int line, int attempt) {
                // Only the first try is refused, hence two requests and a single announced wait of
                // 1 s.
                return attempt == 1 ? answer(429, "slow down", "Retry-After: 1\r\n") : shortUrlReply(line);
            },
            u"http://s/S%1"_s, {}, 0, {}, 2, { 1 } },
        { "503 without Retry-After, five times", [](int, int) { return answer(503, "{\"error\":\"busy\"}"); },
            {}, {}, kServiceBusy, u"HTTP 503: busy"_s, 5, { 1, 1, 1, 1 } },
        // Below libcurl's lowest speed limit (1 byte a second) throughout,
        // yet well inside the stall time-out.
        { "a byte every 1.2 s is slow but alive",
            [](int, int) { return dripping("abcd", std::chrono::milliseconds(1200)); }, {},
            u"HTTP 200: abcd"_s, 0, {}, 1, {} },
        { "a reply dripping slower than the stall time-out",
            [](int, int) {
                // Derived from the stall time-out, 2 s + 1 s = 3 s between bytes, so it stays too
                // slow if that constant changes.
                return dripping("{url_short:D,url_long:}", kReplyKindStall + std::chrono::seconds(1));
            },
            {}, {}, kTimedOut, stalled, 1, {}, true },
        { "silent: given up after the stall time-out",
            [](int, int) {
                Reply reply;
                reply.behaviour = TestHttpServer::Behaviour::Silent;
                return reply;
            },
            {}, {}, kTimedOut, stalled, 1, {}, true },
    };
    return kinds;
}

TestHttpServer::Reply mixedReply(int line, int attempt)
{
    Reply reply;
    if (line % 7 == 0)
        reply = answer(404, "{\"error\":\"unknown " + QByteArray::number(line) + "\"}");
    else if (line % 11 == 0)
        reply = answer(200, "{}");
    else if (line % 13 == 0)
        reply = answer(500, "");
    else if ((line == 100 || line == 600) && attempt == 1)
        reply = answer(429, "", "Retry-After: 1\r\n");
    else
        reply = shortUrlReply(line);
    reply.delay = std::chrono::milliseconds((line * 7919) % 3);
    return reply;
}

std::function<TestHttpServer::Reply(int line, int attempt)> resetMidBodyAt(int line)
{
    // The line is captured by value because the returned function outlives this call. The attempt
    // is ignored, so asking for that line again meets the same reset.
    return [line](int asked, int) {
        Reply reply = shortUrlReply(asked);
        if (asked == line)
            reply.behaviour = TestHttpServer::Behaviour::ResetMidBody;
        return reply;
    };
}

} // namespace vessaro::test
