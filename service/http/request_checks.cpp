/*
 * Decides from a parsed header whether a request's framing can be relied on, turns absolute-form
 * targets into origin form, and formats the Date value. isSoundHeader() counts Host first, then
 * weighs Transfer-Encoding against the version and Content-Length, and leaves the list of codings
 * to isChunkedAlone(). The helpers compare ASCII only, so the locale has no say in a verdict.
 * Threads share no changing state: the Date buffer exists once per thread.
 */
#include "http/request_checks.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace vessaro::server {

namespace http = boost::beast::http;

namespace {

bool isTokenChar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return true;
    // The view ends before the literal's terminating NUL, so a NUL character in a header is not
    // taken for a token character.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The only coding this server decodes is chunked, once: every other list
// (chunked not last, chunked twice, gzip, an unknown or malformed name) leaves
// the length to a guess that a front server may make otherwise.
bool isChunkedAlone(const http::request_header<> &header)
{
    int chunked = 0;
    const auto [first, last] = header.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        std::string_view rest = field->value();
        for (;;) {
            const auto comma = rest.find(',');
            // Without a comma, substr(0, npos) takes the whole rest. Empty elements are passed
            // over: ", chunked" counts one coding and is accepted, while "chunked, chunked" counts
            // two and is refused.
            const std::string_view element = trimmed(rest.substr(0, comma));
            if (!element.empty()) {
                for (const char c : element) {
                    if (!isTokenChar(c))
                        return false;
                }
                if (!equalsNoCase(element, "chunked"))
                    return false;
                ++chunked;
            }
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    return chunked == 1;
}

} // namespace

bool isSoundHeader(const http::request_header<> &header)
{
    // Beast writes the version as ten times the major number plus the minor, so 11 is HTTP/1.1. An
    // HTTP/1.0 request may come without Host, but two Host fields are refused in either version.
    const auto hosts = header.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && header.version() >= 11))
        return false;
    if (header.find(http::field::transfer_encoding) == header.end())
        return true;
    // HTTP/1.0 has no transfer codings, and a length beside one is a smuggling
    // attempt whichever of the two a front server believed.
    if (header.version() < 11 || header.find(http::field::content_length) != header.end())
        return false;
    return isChunkedAlone(header);
}

std::optional<std::string> originFormOf(std::string_view target)
{
    const auto colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    const std::string_view scheme = target.substr(0, colon);
    if (!equalsNoCase(scheme, "http") && !equalsNoCase(scheme, "https"))
        return std::nullopt;
    const std::string_view afterAuthority = target.substr(colon + 3);
    const auto start = afterAuthority.find_first_of("/?#");
    if (start == std::string_view::npos)
        return std::string("/");
    std::string origin(afterAuthority.substr(start));
    if (origin.front() != '/')
        origin.insert(origin.begin(), '/');
    return origin;
}

std::string_view httpDate()
{
    static constexpr std::array<const char *, 7> kDays { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static constexpr std::array<const char *, 12> kMonths { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
        "Aug", "Sep", "Oct", "Nov", "Dec" };
    thread_local std::time_t formatted = -1;
    thread_local char text[32] = {};
    const std::time_t now = std::time(nullptr);
    if (now != formatted) {
        std::tm tm {};
        gmtime_r(&now, &tm);
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
            kDays[std::size_t(tm.tm_wday)], tm.tm_mday, kMonths[std::size_t(tm.tm_mon)], tm.tm_year + 1900,
            tm.tm_hour, tm.tm_min, tm.tm_sec);
        formatted = now;
    }
    // The view points into this thread's buffer, which a later call on the same thread may
    // overwrite: copy the text to keep it.
    return text;
}

} // namespace vessaro::server
