#pragma once

// The long URLs the API is given, read as a browser reads them (url/), and
// the rules of the service on top: not one of its own short URLs.

#include "api/api_error.h"

#include <string>
#include <string_view>
#include <variant>

namespace vessaro::server {

// The service's own public host, so that no long URL loops back to it.
struct OwnHost
{
    std::string host; // as normalisedHostOf gives it
};

// The long URL's serialisation by the URL Standard (what a browser shows and
// goes to), or why it is refused. With host, also its host as normalisedHostOf
// gives it, without reading the URL a second time.
std::variant<std::string, ApiError> normaliseLongUrl(
    std::string_view input, const OwnHost &own, std::string *host = nullptr);

// The host of an http(s) URL, in any spelling the URL parser reads, as its
// match key (store/host_key.h: what blocks, host searches and the own-host
// check compare); empty when the URL is not one.
std::string normalisedHostOf(std::string_view url);

} // namespace vessaro::server
