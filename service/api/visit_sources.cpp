/*
 * Sorts the raw text of a visit into figures that can be counted: robot or person, referring host,
 * country. The three are independent of each other and keep no state between calls, apart from the
 * country database, which is opened once and then only read. Input that cannot be read is not an
 * error here: it ends in one of the fixed values kNoReferrer, kOtherReferrers or kUnknownCountry,
 * so a caller always has something to count. Only opening the database throws.
 */
#include "api/visit_sources.h"

#include <maxminddb.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vessaro::server {

namespace {

// Markers must be in lower case: isRobot lowers the User-Agent, not these. A short one such as
// "bot" matches inside longer words too.
constexpr std::string_view kRobotMarkers[] = {
    "bot", // Googlebot, bingbot, Slackbot, Twitterbot, Discordbot, TelegramBot, ...
    "crawler", "spider",
    "slurp", // Yahoo
    "curl/", "wget", "python-requests", "go-http-client", "headlesschrome", "phantomjs",
    "facebookexternalhit", "whatsapp", "embedly", "iframely",
    "preview", // SkypeUriPreview, Google Web Preview, ...
};

// ASCII only and free of the locale; other bytes pass unchanged.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

} // namespace

std::span<const std::string_view> robotMarkers()
{
    return kRobotMarkers;
}

// Lowers at most the first 512 bytes into a buffer on the stack, so nothing is allocated; a marker
// that starts later is not found.
bool isRobot(std::string_view user_agent)
{
    std::array<char, 512> text;
    const std::size_t size = std::min(user_agent.size(), text.size());
    std::transform(user_agent.begin(), user_agent.begin() + std::ptrdiff_t(size), text.begin(), lower);
    const std::string_view seen(text.data(), size);
    return std::any_of(std::begin(kRobotMarkers), std::end(kRobotMarkers),
        [&](std::string_view marker) { return seen.find(marker) != std::string_view::npos; });
}

std::string referringHost(std::string_view referer)
{
    while (!referer.empty() && (referer.front() == ' ' || referer.front() == '\t'))
        referer.remove_prefix(1);
    if (referer.empty())
        return std::string(kNoReferrer);
    const std::size_t scheme = referer.find("://");
    if (scheme == std::string_view::npos || scheme == 0)
        return std::string(kOtherReferrers);
    for (const char c : referer.substr(0, scheme)) {
        const char l = lower(c);
        if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '+' || l == '.' || l == '-'))
            return std::string(kOtherReferrers);
    }
    std::string_view authority = referer.substr(scheme + 3);
    // The path, query and fragment go first, so that an '@' in them is not taken for the end of a
    // user name.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // An IPv6 literal keeps its brackets, and its colons do not start a port: "[::1]:8080" gives
    // "[::1]".
    if (host.starts_with('[')) {
        const std::size_t end = host.find(']');
        if (end == std::string_view::npos)
            return std::string(kOtherReferrers);
        host = host.substr(0, end + 1);
    } else {
        host = host.substr(0, host.find(':'));
        if (host.ends_with('.'))
            host.remove_suffix(1);
    }
    // 253 characters is the longest a DNS name can be in text.
    if (host.empty() || host.size() > 253)
        return std::string(kOtherReferrers);
    std::string out;
    out.reserve(host.size());
    const bool literal = host.front() == '[';
    for (const char c : host) {
        const char l = lower(c);
        const bool fits = literal
            ? ((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f') || l == ':' || l == '.' || l == '['
                || l == ']')
            : ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '.' || l == '_');
        if (!fits)
            return std::string(kOtherReferrers);
        out += l;
    }
    return out;
}

struct CountryDatabase::Handle
{
    MMDB_s db {};
};

// When opening fails the constructor throws, so the destructor, and with it MMDB_close, does not
// run for this object.
CountryDatabase::CountryDatabase(const std::string &path)
    : m_handle(std::make_unique<Handle>())
{
    const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &m_handle->db);
    if (status != MMDB_SUCCESS) {
        const std::string why
            = status == MMDB_IO_ERROR ? std::strerror(errno) : std::string(MMDB_strerror(status));
        throw std::runtime_error("cannot read the country database " + path + ": " + why);
    }
}

CountryDatabase::~CountryDatabase()
{
    MMDB_close(&m_handle->db);
}

std::string CountryDatabase::countryOf(std::string_view address) const
{
    char text[INET6_ADDRSTRLEN + 1];
    // inet_pton needs a terminated string, so the address is copied; the size check leaves room
    // for the final zero.
    if (address.empty() || address.size() >= sizeof text)
        return std::string(kUnknownCountry);
    std::memcpy(text, address.data(), address.size());
    text[address.size()] = '\0';
    sockaddr_storage storage {};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    // v4 and v6 are two views of the same storage; the family set here tells the lookup which one
    // holds.
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1)
        v4->sin_family = AF_INET;
    else if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1)
        v6->sin6_family = AF_INET6;
    else
        return std::string(kUnknownCountry);
    int error = MMDB_SUCCESS;
    MMDB_lookup_result_s found
        = MMDB_lookup_sockaddr(&m_handle->db, reinterpret_cast<const sockaddr *>(&storage), &error);
    if (error != MMDB_SUCCESS || !found.found_entry)
        return std::string(kUnknownCountry);
    MMDB_entry_data_s data {};
    // The type is checked before utf8_string is read, as the value is a union. The string is not
    // terminated in the database, hence the explicit length of 2 below.
    if (MMDB_get_value(&found.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS || !data.has_data
        || data.type != MMDB_DATA_TYPE_UTF8_STRING || data.data_size != 2)
        return std::string(kUnknownCountry);
    std::string code(data.utf8_string, 2);
    for (char &c : code) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c < 'A' || c > 'Z')
            return std::string(kUnknownCountry);
    }
    return code;
}

} // namespace vessaro::server
