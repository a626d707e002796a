#pragma once

// The rules every reply follows, whichever listener sends it: a body comes
// with its type and, unless told otherwise, Cache-Control: no-store; a reply
// to a request that was read names the server, keeps the connection as the
// request asked and carries its body's length; a HEAD gets the length of the
// body a GET would get, and no body. Routes choose the status and the body.

#include "http/http_server.h"

#include <span>
#include <string>
#include <string_view>

namespace vessaro::server {

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// Whether a body's reply says Cache-Control: no-store itself. Unsaid: the
// listener says it on every reply, or (a refusal) says nothing.
enum class Caching { NoStore, Unsaid };

// A reply with a body of the given type.
Response bodyReply(http::status status, unsigned version, std::string_view type, std::string body,
    Caching caching = Caching::NoStore);
Response jsonReply(
    http::status status, unsigned version, std::string body, Caching caching = Caching::NoStore);
Response htmlReply(
    http::status status, unsigned version, std::string body, Caching caching = Caching::NoStore);
Response textReply(
    http::status status, unsigned version, std::string body, Caching caching = Caching::NoStore);
// A redirect, without a body; status is 301, 302, 303, 307 or 308.
Response redirectReply(http::status status, unsigned version, std::string_view location);

// What of a request decides how its reply is framed.
struct ReplyFraming
{
    bool head = false; // the headers a GET would get, without the body
    bool keep_alive = false;
};
ReplyFraming framingOf(const Request &request);

// A header a listener puts on every reply it sends.
struct Header
{
    std::string_view name;
    std::string_view value;
};

// Ends the reply to a request that was read: the Server header, then the
// listener's own headers in their order, after the route's; Connection as
// framing asks; Content-Length.
void finishReply(Response &res, const ReplyFraming &framing, std::span<const Header> listener_headers = {});

// Ends the reply to a request that could not be read, or to a connection
// refused as it came in: the connection closes after it. It names no server.
void finishRefusal(Response &res);

} // namespace vessaro::server
