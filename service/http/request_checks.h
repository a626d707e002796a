#pragma once

// What RFC 9112 asks of a server before it trusts a request's framing, kept
// apart from the socket code so the fuzzer reaches it too.

#include <boost/beast/http/message.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vessaro::server {

// False when the header leaves the body's length in doubt (RFC 9112 §6.1,
// §6.3) or the Host header is missing or repeated (§3.2): such a request gets
// 400 and the connection is closed, so nothing after it is read as a request.
bool isSoundHeader(const boost::beast::http::request_header<> &header);

// The origin form ("/x?y") of an absolute-form target ("http://h/x?y"), or
// nothing when the target is not in absolute form.
std::optional<std::string> originFormOf(std::string_view target);

// The current time as an HTTP Date value, formatted at most once a second on
// each thread.
std::string_view httpDate();

} // namespace vessaro::server
