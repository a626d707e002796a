#pragma once

// What the API answers besides its routes' own JSON: the body every error
// carries, the pages a browser sees for a missing or a disabled link, and the
// UTC times its bodies (and the admin pages) show.

#include "api/api_error.h"
#include "http/http_server.h"

#include <cstdint>
#include <string>

namespace vessaro::server {

// {"error":{"code":<code>,"message":"<message>"}} with the error's status;
// retry_after > 0: a Retry-After of that many seconds.
Response errorReply(const ApiError &error, unsigned version, int retry_after = 0);

// The page a browser sees for a code no link has (404) or a link the
// operator disabled (410).
Response linkNotFoundPage(unsigned version);
Response linkDisabledPage(unsigned version);
// A link that has ended (its time, or its visits): 410.
Response linkEndedPage(unsigned version);

// A moment (seconds since 1970) as UTC text in strftime's format.
std::string utcTime(std::int64_t seconds, const char *format);
// "2026-12-16T22:14:05Z".
std::string isoTime(std::int64_t seconds);

} // namespace vessaro::server
