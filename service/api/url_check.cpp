/*
 * Turns a long URL into its serialised form or an ApiError: url::parseHttpUrl does the reading,
 * and the refusal of the service's own host is added on top. normaliseLongUrl sends a parser's
 * refusal through tableError, then compares the host's match key with the own host.
 * normalisedHostOf makes the same kind of key, so both sides compare alike.
 */
#include "api/url_check.h"

#include "store/host_key.h"
#include "url/whatwg_url.h"

namespace vessaro::server {

namespace {

// The table's error for a refusal; its message is replaced by the parser's,
// which names the character and its position.
ApiError tableError(url::Refusal reason)
{
    switch (reason) {
    case url::Refusal::Empty:
        return errors::urlMissing();
    case url::Refusal::NotHttp:
        return errors::urlNotHttp();
    case url::Refusal::NoHost:
        return errors::urlNoHost();
    case url::Refusal::TooLong:
        return errors::urlTooLong();
    case url::Refusal::ControlCharacter:
        return errors::urlBadCharacters();
    case url::Refusal::UserInfo:
        return errors::urlUserInfo();
    case url::Refusal::BadHost:
        return errors::urlBadHost();
    case url::Refusal::Malformed:
        break;
    }
    return errors::urlMalformed();
}

} // namespace

std::variant<std::string, ApiError> normaliseLongUrl(
    std::string_view input, const OwnHost &own, std::string *host)
{
    auto result = url::parseHttpUrl(input);
    if (auto *refused = std::get_if<url::RefusedUrl>(&result)) {
        ApiError error = tableError(refused->reason);
        // An empty input keeps the table's message. For the others "The URL", seven characters,
        // becomes "The long URL" at the front of the parser's text.
        if (refused->reason != url::Refusal::Empty) {
            error.message = std::move(refused->message);
            if (error.message.starts_with("The URL"))
                error.message.replace(0, 7, "The long URL");
        }
        return error;
    }
    auto &parsed = std::get<url::ParsedUrl>(result);
    // An empty own host turns the loop check off. On any refusal *host is left as it was.
    if (!own.host.empty() || host) {
        std::string key = hostMatchKey(parsed.host);
        if (!own.host.empty() && key == own.host)
            return errors::urlOwnHost();
        if (host)
            *host = std::move(key);
    }
    return std::move(parsed.href);
}

std::string normalisedHostOf(std::string_view text)
{
    const auto result = url::parseHttpUrl(text);
    const auto *parsed = std::get_if<url::ParsedUrl>(&result);
    return parsed ? hostMatchKey(parsed->host) : std::string();
}

} // namespace vessaro::server
