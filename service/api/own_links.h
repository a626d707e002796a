#pragma once

// The optional parameters of shorten that make a link for its own purpose: a
// chosen name (alias=NAME), an end in time (expires=RFC 3339 UTC) and a most
// of visits (max_visits=N). The same rules serve the API, the admin page's
// form and `links add`.

#include "api/api_error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vessaro::server {

struct OwnLinkOptions
{
    std::string alias;
    std::optional<std::int64_t> expires; // Unix seconds
    std::optional<std::int64_t> max_visits;

    bool any() const { return !alias.empty() || expires || max_visits; }
};

// Each given parameter checked (absent: nullopt); now in Unix seconds.
std::optional<ApiError> checkAlias(std::string_view alias);
std::variant<std::int64_t, ApiError> readExpires(std::string_view text, std::int64_t now);
std::variant<std::int64_t, ApiError> readMaxVisits(std::string_view text);

// The three, as given (a parameter absent: nullopt), into options.
std::optional<ApiError> readOwnLinkOptions(const std::optional<std::string_view> &alias,
    const std::optional<std::string_view> &expires, const std::optional<std::string_view> &max_visits,
    std::int64_t now, OwnLinkOptions &options);

// A UTC time as RFC 3339 writes it ("2027-01-31T12:00:00Z", "…t12:00:00.5z",
// "…+00:00"); fractions of a second are dropped. None for anything else,
// offsets other than zero among them.
std::optional<std::int64_t> rfc3339Utc(std::string_view text);

class Store;
struct Actor;

// The owner of the links an operator makes (the admin page's form and `links
// add`): a key of its own, labelled "operator", made revoked on first use with
// a digest no key has, so it never shortens anything itself.
std::int64_t operatorKeyId(Store &store);

// What the admin page's form and `links add` share with the API: the long URL
// read as the API reads it, then a link for its own purpose (options.any()),
// else the key's plain link to the URL. The code, or the API's error.
struct MadeLink
{
    std::string code;
    std::string long_url;
};
// by: the operator, whose action the audit log records with the link.
std::variant<MadeLink, ApiError> makeLink(Store &store, std::int64_t key_id, std::string_view long_url,
    const OwnLinkOptions &options, std::string_view public_url, const Actor &by);

} // namespace vessaro::server
