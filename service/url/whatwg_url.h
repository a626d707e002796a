#pragma once

// Long URLs read the way a browser reads them: the URL Standard's basic URL
// parser (the living standard at url.whatwg.org) for http and https, without a base
// URL. A few inputs the Standard would repair are refused instead, because a
// list that carries them is damaged: controls, tabs and line feeds inside, a
// user name or password, and more than kMaxUrlBytes once serialised.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace vessaro::url {

// The numbers the service's API gives these refusals (README, "API").
enum class Refusal : int {
    Empty = 10,
    NotHttp = 11,
    NoHost = 12,
    TooLong = 13,
    ControlCharacter = 14,
    UserInfo = 15,
    BadHost = 17,
    Malformed = 18,
};

struct RefusedUrl
{
    Refusal reason;
    // One sentence naming the fault and, where there is one, the character
    // and its position in the input (characters counted from 1).
    std::string message;
};

struct ParsedUrl
{
    std::string href; // the serialisation
    std::string scheme; // "http" or "https"
    std::string host; // domain in lower-case ASCII, dotted IPv4 or [IPv6]
    std::string port; // empty for the scheme's default port
};

inline constexpr std::size_t kMaxUrlBytes = 4096;

// Parses UTF-8 text (anything else is refused).
std::variant<ParsedUrl, RefusedUrl> parseHttpUrl(std::string_view input);

} // namespace vessaro::url
