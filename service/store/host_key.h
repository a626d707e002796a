#pragma once

// The key a block and a host search match a link's host by, in one place for
// the API, the admin side and both engines. It starts from the host as the URL
// parser serialises it (lower-case ASCII, dotted IPv4 or [IPv6]; url/ turns
// every other spelling into that) and folds what still names the same host:
// a final dot, and an IPv4 address written as IPv4-mapped IPv6.

#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vessaro::server {

// "evil.test." -> "evil.test", "[::ffff:a01:203]" -> "10.1.2.3".
inline std::string hostMatchKey(std::string_view host)
{
    while (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    // The parser writes ::ffff:10.1.2.3 as two hex groups.
    constexpr std::string_view mapped = "[::ffff:";
    if (host.starts_with(mapped) && host.ends_with(']')) {
        const std::string_view groups = host.substr(mapped.size(), host.size() - mapped.size() - 1);
        const auto colon = groups.find(':');
        unsigned high = 0;
        unsigned low = 0;
        const auto parse = [](std::string_view text, unsigned &v) {
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
            return ec == std::errc() && end == text.data() + text.size() && !text.empty() && text.size() <= 4;
        };
        if (colon != std::string_view::npos && parse(groups.substr(0, colon), high)
            && parse(groups.substr(colon + 1), low))
            return std::to_string(high >> 8) + "." + std::to_string(high & 0xff) + "."
                + std::to_string(low >> 8) + "." + std::to_string(low & 0xff);
    }
    std::string key(host);
    for (char &c : key) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return key;
}

// The host of a URL the parser serialised (no user name, no password).
inline std::string_view hostOfSerialisedUrl(std::string_view url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    const std::string_view rest = url.substr(scheme + 3);
    if (rest.starts_with('['))
        return rest.substr(0, rest.find(']') + 1);
    return rest.substr(0, rest.find_first_of(":/?#"));
}

// What the links table keeps of a key: reversed behind a dot ("evil.test" ->
// "tset.live."), so that a host and every name under it share one prefix, one
// range of an index.
inline std::string reversedHostKey(std::string_view key)
{
    return std::string(key.rbegin(), key.rend()) + ".";
}

// What the links table keeps for a long URL the parser serialised.
inline std::string reversedHostKeyOfUrl(std::string_view url)
{
    return reversedHostKey(hostMatchKey(hostOfSerialisedUrl(url)));
}

// [first, last): the stored values of the key and every name under it. Every
// value in the range starts with first, since '/' follows '.'. An empty key
// would be every host.
inline std::pair<std::string, std::string> hostKeyRange(std::string_view key)
{
    if (key.empty())
        throw std::invalid_argument("no host given");
    std::string first = reversedHostKey(key);
    std::string last = first;
    last.back() = '/';
    return { std::move(first), std::move(last) };
}

} // namespace vessaro::server
