#include "api/url_check.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/gen_delim_chars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include <idn2.h>

#include <algorithm>
#include <cstdlib>

namespace urls = boost::urls;

namespace vessaro::server {

namespace {

// Characters a URL may carry as they are; everything else (non-ASCII bytes and
// the few ASCII characters browsers accept but URLs may not hold) is
// percent-encoded. '%' stays too (see encodeRest), so an already encoded URL
// is not encoded twice.
constexpr urls::grammar::lut_chars kKeptAsIs
    = urls::unreserved_chars + urls::gen_delim_chars + urls::sub_delim_chars;

// Encodes what kKeptAsIs does not hold, keeping every '%' as it is.
std::string encodeRest(std::string_view text)
{
    std::string out;
    for (;;) {
        const auto percent = text.find('%');
        out += urls::encode(text.substr(0, percent), kKeptAsIs);
        if (percent == std::string_view::npos)
            return out;
        out.push_back('%');
        text.remove_prefix(percent + 1);
    }
}

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view blank = " \t\r\n";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blank);
    return text.substr(first, last - first + 1);
}

bool hasControlOrSpace(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

bool isAsciiHostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The host name in lower-case ASCII, IDN names in punycode; empty when it is
// not a usable name.
std::string normalisedHostName(const std::string &decoded)
{
    if (decoded.empty())
        return {};
    const bool ascii = std::all_of(
        decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string host;
    if (ascii) {
        host = decoded;
        std::transform(host.begin(), host.end(), host.begin(),
            [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    } else {
        char *out = nullptr;
        const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t *>(decoded.c_str()),
            reinterpret_cast<uint8_t **>(&out), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
        if (rc != IDN2_OK)
            return {};
        host = out;
        idn2_free(out);
    }
    if (!std::all_of(host.begin(), host.end(), isAsciiHostChar))
        return {};
    if (host.find_first_not_of('.') == std::string::npos)
        return {};
    return host;
}

enum class HostResult { Ok, None, Bad };

HostResult normaliseHost(urls::url &url, std::string &host)
{
    if (!url.has_authority() || url.encoded_host().empty())
        return HostResult::None;
    switch (url.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6: {
        host = std::string(url.encoded_host());
        std::transform(host.begin(), host.end(), host.begin(),
            [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
        url.set_encoded_host(host);
        return HostResult::Ok;
    }
    case urls::host_type::name:
        host = normalisedHostName(url.host());
        if (host.empty())
            return HostResult::Bad;
        url.set_encoded_host(host);
        return HostResult::Ok;
    default:
        return HostResult::Bad;
    }
}

} // namespace

std::variant<std::string, ApiError> normaliseLongUrl(std::string_view input, const OwnHost &own)
{
    const std::string_view text = trimmed(input);
    if (text.empty())
        return errors::urlMissing();
    if (text.size() > kMaxLongUrlBytes)
        return errors::urlTooLong();
    if (hasControlOrSpace(text))
        return errors::urlBadCharacters();

    const std::string encoded = encodeRest(text);
    auto parsed = urls::parse_uri(encoded);
    if (!parsed) {
        // Tell "not a web address at all" from "a web address with a fault".
        const auto colon = text.find(':');
        const auto scheme
            = urls::parse_uri(std::string(text.substr(0, colon == text.npos ? 0 : colon)) + ":x");
        if (parsed.error() && scheme
            && (scheme->scheme_id() == urls::scheme::http || scheme->scheme_id() == urls::scheme::https))
            return errors::urlMalformed();
        return errors::urlNotHttp();
    }
    urls::url url = *parsed;
    if (url.scheme_id() != urls::scheme::http && url.scheme_id() != urls::scheme::https)
        return errors::urlNotHttp();
    if (url.has_userinfo())
        return errors::urlUserInfo();
    std::string host;
    switch (normaliseHost(url, host)) {
    case HostResult::None:
        return errors::urlNoHost();
    case HostResult::Bad:
        return errors::urlBadHost();
    case HostResult::Ok:
        break;
    }
    if (url.has_port()) {
        const std::string port(url.port());
        if (port.size() > 5 || std::atoi(port.c_str()) > 65535)
            return errors::urlMalformed();
    }
    url.normalize_scheme();
    if (!own.host.empty() && host == own.host)
        return errors::urlOwnHost();
    std::string result(url.buffer());
    if (result.size() > kMaxLongUrlBytes)
        return errors::urlTooLong();
    return result;
}

std::string normalisedHostOf(std::string_view text)
{
    auto parsed = urls::parse_uri(text);
    if (!parsed)
        return {};
    urls::url url = *parsed;
    std::string host;
    if (normaliseHost(url, host) != HostResult::Ok)
        return {};
    return host;
}

} // namespace vessaro::server
