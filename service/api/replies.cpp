/*
 * Builds answers that several routes share: a JSON error body with an optional Retry-After, fixed
 * HTML pages for links that cannot be followed, and UTC time text. The pages take nothing from the
 * request, so they need no escaping. The error body is put together as a JSON value and gets its
 * escaping from the serialiser.
 */
#include "api/replies.h"

#include "http/reply.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <ctime>

namespace vessaro::server {

namespace json = boost::json;

namespace {

const char *kNotFoundPage
    = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Link not "
      "found</title></head>\n<body><h1>Link not found</h1><p>This short link does not exist. "
      "Check that it was copied whole.</p></body></html>\n";

const char *kDisabledPage
    = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Link disabled</title></head>\n"
      "<body><h1>Link disabled</h1><p>This short link was disabled by the people who run this service. "
      "The page it led to is not available through it.</p>\n<p "
      "lang=\"zh\">此短链接已被本服务的管理者停用。</p>"
      "</body></html>\n";

const char *kEndedPage
    = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Link ended</title></head>\n"
      "<body><h1>Link ended</h1><p>This short link has ended: it was made to work until a time that has "
      "passed, or for a number of visits that it has had.</p>\n<p "
      "lang=\"zh\">此短链接已到期：它的有效时间已过，"
      "或已达到设定的访问次数。</p></body></html>\n";

} // namespace

Response errorReply(const ApiError &error, unsigned version, int retry_after)
{
    json::object inner;
    inner["code"] = error.code;
    inner["message"] = error.message;
    json::object body;
    body["error"] = std::move(inner);
    Response res = jsonReply(http::int_to_status(unsigned(error.status)), version, json::serialize(body));
    if (retry_after > 0)
        res.set(http::field::retry_after, std::to_string(retry_after));
    return res;
}

Response linkNotFoundPage(unsigned version)
{
    return htmlReply(http::status::not_found, version, kNotFoundPage);
}

Response linkDisabledPage(unsigned version)
{
    return htmlReply(http::status::gone, version, kDisabledPage);
}

Response linkEndedPage(unsigned version)
{
    return htmlReply(http::status::gone, version, kEndedPage);
}

// Gives an empty string when the text and its ending zero do not fit in the 64 bytes, as strftime
// then returns 0. For 86400 seconds, isoTime gives "1970-01-02T00:00:00Z", which is 20 characters.
std::string utcTime(std::int64_t seconds, const char *format)
{
    const std::time_t t = std::time_t(seconds);
    std::tm tm {};
    // gmtime_r fills the caller's own tm, where gmtime would share one between threads.
    gmtime_r(&t, &tm);
    char buffer[64];
    return std::string(buffer, std::strftime(buffer, sizeof buffer, format, &tm));
}

std::string isoTime(std::int64_t seconds)
{
    return utcTime(seconds, "%Y-%m-%dT%H:%M:%SZ");
}

} // namespace vessaro::server
