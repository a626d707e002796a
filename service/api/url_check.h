#pragma once

// Checking and normalising the long URLs the API is given, on Boost.URL and
// libidn2.

#include "api/api_error.h"

#include <string>
#include <string_view>
#include <variant>

namespace vessaro::server {

// The service's own public host, so that no long URL loops back to it.
struct OwnHost
{
    std::string host; // normalised: lower case, punycode
};

// The long URL in its one stored form (scheme and host lower case, IDN host in
// punycode, other non-ASCII percent-encoded as UTF-8), or why it is refused.
// White space around the input is trimmed first.
std::variant<std::string, ApiError> normaliseLongUrl(std::string_view input, const OwnHost &own);

// The host of an http(s) URL in normalised form; empty when there is none.
std::string normalisedHostOf(std::string_view url);

inline constexpr std::size_t kMaxLongUrlBytes = 4096;

} // namespace vessaro::server
