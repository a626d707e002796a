#pragma once

// Where a visit came from, as the visit writer sorts it out of what the
// redirect saw: the referring host, people or robots, the country. Read on
// the writer's thread only, so a redirect pays for none of it.

#include "store/store.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vessaro::server {

// What marks a User-Agent as a robot's, matched anywhere in it, ASCII case
// ignored: crawlers, scripts' HTTP libraries, headless browsers and the
// fetchers that draw link previews in chats. A visit with no User-Agent is a
// person's, as every visit was before robots were told apart.
std::span<const std::string_view> robotMarkers();
bool isRobot(std::string_view user_agent);

// The host of a Referer header, lower case, without user, port or a final
// dot: "" when there is none, "*" when it names no host that can be read.
std::string referringHost(std::string_view referer);

// A MaxMind-format database (GeoLite2-Country, DB-IP's lite files, ...)
// opened once, read through memory mapping.
class CountryDatabase
{
public:
    // Throws std::runtime_error naming the file when it cannot be read.
    explicit CountryDatabase(const std::string &path);
    ~CountryDatabase();
    CountryDatabase(const CountryDatabase &) = delete;
    CountryDatabase &operator=(const CountryDatabase &) = delete;

    // The ISO 3166-1 code of an IPv4 or IPv6 address's country, "--" when
    // the database knows none (or the text is no address).
    std::string countryOf(std::string_view address) const;

private:
    struct Handle;
    std::unique_ptr<Handle> m_handle;
};

} // namespace vessaro::server
