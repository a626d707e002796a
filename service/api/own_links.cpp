/*
 * Turns the text of a link's optional parameters into checked values, and makes links in the store
 * from them. readOwnLinkOptions takes alias, expiry and visit limit in that order and stops at the
 * first error; an expiry passes through rfc3339Utc on its way. makeLink normalises and hashes the
 * long URL, then options.any() decides between the store's plain path and its own-link path. Bad
 * input comes back as an ApiError value, while store exceptions other than LinkTakenDown pass
 * through makeLink to the caller.
 */
#include "api/own_links.h"

#include "api/codes.h"
#include "api/keys.h"
#include "api/url_check.h"
#include "store/store.h"

#include <charconv>
#include <ctime>

namespace vessaro::server {

namespace {

// n digits at text[at], or none.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t n)
{
    // Text that is too short gives nothing, which is what lets rfc3339Utc ask for fixed positions
    // without measuring the text first.
    if (at + n > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

std::optional<std::int64_t> rfc3339Utc(std::string_view text)
{
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|+00:00|-00:00)
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2),
               hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    // The digit tests must stand first: second is set only when the text has at least 19
    // characters, so text[4] to text[16] are then in range.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-'
        || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        const std::size_t first = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        // A point needs at least one digit after it. In "2027-01-31T12:00:00.5z" the fraction
        // starts at 20 and the zone is read from 21.
        if (at == first)
            return std::nullopt;
    }
    // Runs to the end of the text, so anything after the zone is refused, and so is a time with no
    // zone at all.
    const std::string_view zone = text.substr(std::min(at, text.size()));
    if (zone != "Z" && zone != "z" && zone != "+00:00" && zone != "-00:00")
        return std::nullopt;
    // The day has no upper bound here, since that depends on the month; the comparison after
    // timegm settles it.
    if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::tm tm {};
    // tm counts years from 1900 and months from 0: January 2027 is 127 and 0.
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = std::min(*second, 59); // a leap second is the second before it
    // timegm reads the fields as UTC whatever the local time zone, and normalises tm in place: 30
    // February 2027 becomes 2 March, so tm_mday is 2 and no longer 30.
    const std::time_t t = timegm(&tm);
    // timegm carries a day past the month's end over: 2027-02-30 is refused.
    if (tm.tm_mday != *day || tm.tm_mon != *month - 1)
        return std::nullopt;
    return std::int64_t(t);
}

std::optional<ApiError> checkAlias(std::string_view alias)
{
    if (!isLinkName(alias))
        return errors::aliasMalformed();
    if (isReservedName(alias) || isReservedCode(alias))
        return errors::aliasReserved();
    return std::nullopt;
}

std::variant<std::int64_t, ApiError> readExpires(std::string_view text, std::int64_t now)
{
    const auto at = rfc3339Utc(text);
    if (!at)
        return errors::expiresMalformed();
    // An expiry equal to now counts as past already.
    if (*at <= now)
        return errors::expiresPast();
    return *at;
}

std::variant<std::int64_t, ApiError> readMaxVisits(std::string_view text)
{
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Comparing end refuses "10x", where parsing stops at the x; ec catches numbers too large for
    // 64 bits; n < 1 refuses "0" and "-5", which parse.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1)
        return errors::maxVisitsMalformed();
    return n;
}

std::optional<ApiError> readOwnLinkOptions(const std::optional<std::string_view> &alias,
    const std::optional<std::string_view> &expires, const std::optional<std::string_view> &max_visits,
    std::int64_t now, OwnLinkOptions &options)
{
    // A parameter given but empty is still checked; only an absent one is skipped. Each value is
    // stored as soon as it passes, so after an error options may hold the earlier ones: use it
    // only when nullopt is returned.
    if (alias) {
        if (auto error = checkAlias(*alias))
            return error;
        options.alias = std::string(*alias);
    }
    if (expires) {
        auto read = readExpires(*expires, now);
        if (auto *error = std::get_if<ApiError>(&read))
            return *error;
        options.expires = std::get<std::int64_t>(read);
    }
    if (max_visits) {
        auto read = readMaxVisits(*max_visits);
        if (auto *error = std::get_if<ApiError>(&read))
            return *error;
        options.max_visits = std::get<std::int64_t>(read);
    }
    return std::nullopt;
}

namespace {

// Not the lower-case hex every key's digest is: no key can ever match it.
constexpr std::string_view kOperatorDigest = "operator (links made by an operator)";

} // namespace

std::int64_t operatorKeyId(Store &store)
{
    // The second round is for losing a race: the lookup finds nothing, addKey fails because the
    // key has appeared since, and the next lookup returns that key's id.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (const auto key = store.findKey(kOperatorDigest))
            return key->id;
        try {
            const KeyRecord key = store.addKey(kOperatorDigest, "--", "operator");
            store.revokeKey(key.id);
            return key.id;
        } catch (const StoreUnavailable &) {
            // Leaves at once instead of spending the second try on a store that cannot answer.
            throw;
        } catch (const std::exception &) {
            // Made by another command meanwhile: found at the next try.
        }
    }
    throw std::runtime_error("the operator's key could not be made");
}

std::variant<MadeLink, ApiError> makeLink(Store &store, std::int64_t key_id, std::string_view long_url,
    const OwnLinkOptions &options, std::string_view public_url, const Actor &by)
{
    auto checked = normaliseLongUrl(long_url, OwnHost { normalisedHostOf(public_url) });
    if (auto *error = std::get_if<ApiError>(&checked))
        return *error;
    std::string normalised = std::get<std::string>(std::move(checked));
    // Taken over the normalised URL, so spellings that normalise alike share one hash.
    const std::string hash = sha256(normalised);
    RandomCodeSource codes;
    if (!options.any()) {
        const std::string code
            = store.shortenBatch({ ShortenItem { key_id, normalised, hash } }, codes, &by).at(0);
        // On this path a link taken down shows as an empty code; addOwnLink throws LinkTakenDown
        // instead, and both end as the same error.
        if (code.empty())
            return errors::linkTakenDown();
        return MadeLink { code, std::move(normalised) };
    }
    try {
        const OwnLinkResult made = store.addOwnLink(
            OwnLinkItem { key_id, normalised, hash, options.alias, options.expires, options.max_visits },
            codes, &by);
        if (made.outcome == OwnLinkOutcome::AliasTaken)
            return errors::aliasTaken();
        return MadeLink { made.code, std::move(normalised) };
    } catch (const LinkTakenDown &) {
        return errors::linkTakenDown();
    }
}

} // namespace vessaro::server
