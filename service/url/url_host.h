#pragma once

// The URL Standard's host parser for http and https, apart from the rest of
// the URL: a name (lower-cased, or through UTS #46 when it is not plain ASCII
// or has an xn-- label), a dotted IPv4 address in any of the forms the
// Standard reads, or an IPv6 address in brackets.

#include "url/url_text.h"
#include "url/whatwg_url.h"

#include <cstddef>
#include <span>
#include <string>
#include <variant>

namespace vessaro::url::detail {

// The host in input[begin, end) (not empty), serialised: a domain in
// lower-case ASCII, dotted IPv4 or [IPv6]; or why it is not a host.
std::variant<std::string, RefusedUrl> parseHost(
    std::span<const Char> input, std::size_t begin, std::size_t end);

} // namespace vessaro::url::detail
