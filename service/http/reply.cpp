/*
 * Builds replies in two stages: the builders set status, version, type and body, then finishReply
 * or finishRefusal adds the connection handling and Content-Length. The builders set no length, so
 * the finishing call has to come once the body is final.
 */
#include "http/reply.h"

namespace vessaro::server {

Response bodyReply(
    http::status status, unsigned version, std::string_view type, std::string body, Caching caching)
{
    Response res { status, version };
    res.set(http::field::content_type, type);
    if (caching == Caching::NoStore)
        res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    return res;
}

Response jsonReply(http::status status, unsigned version, std::string body, Caching caching)
{
    return bodyReply(status, version, kJsonType, std::move(body), caching);
}

Response htmlReply(http::status status, unsigned version, std::string body, Caching caching)
{
    return bodyReply(status, version, kHtmlType, std::move(body), caching);
}

Response textReply(http::status status, unsigned version, std::string body, Caching caching)
{
    return bodyReply(status, version, kTextType, std::move(body), caching);
}

Response redirectReply(http::status status, unsigned version, std::string_view location)
{
    Response res { status, version };
    res.set(http::field::location, location);
    return res;
}

ReplyFraming framingOf(const Request &request)
{
    // Copies two flags, so the reply can be finished after the request has been moved away.
    return ReplyFraming { request.method() == http::verb::head, request.keep_alive() };
}

void finishReply(Response &res, const ReplyFraming &framing, std::span<const Header> listener_headers)
{
    res.set(http::field::server, "vessaro-server");
    // set replaces a field of the same name, so a listener's header wins over the route's.
    for (const Header &header : listener_headers)
        res.set(header.name, header.value);
    res.keep_alive(framing.keep_alive);
    res.prepare_payload();
    if (framing.head) {
        // Measured before the clear: a 120-byte body goes out as Content-Length: 120 and no body.
        const auto length = res.body().size();
        res.body().clear();
        res.content_length(length);
    }
}

void finishRefusal(Response &res)
{
    res.keep_alive(false);
    res.prepare_payload();
}

} // namespace vessaro::server
