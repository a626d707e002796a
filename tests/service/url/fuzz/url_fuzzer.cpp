// Feeds bytes to the URL parser. A URL it accepts must come out clean
// (printable ASCII, no space, at most 4096 bytes, http or https) and must
// come out unchanged, with the same host, when parsed again.
#include "url/whatwg_url.h"

#include <cstdint>
#include <cstdlib>

using vessaro::url::ParsedUrl;
using vessaro::url::parseHttpUrl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto result = parseHttpUrl(std::string_view(reinterpret_cast<const char *>(data), size));
    const auto *url = std::get_if<ParsedUrl>(&result);
    if (!url)
        return 0;
    if (url->href.size() > vessaro::url::kMaxUrlBytes)
        std::abort();
    for (const char c : url->href) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            std::abort();
    }
    if (!url->href.starts_with(url->scheme + "://" + url->host))
        std::abort();
    if (url->scheme != "http" && url->scheme != "https")
        std::abort();
    const auto again = parseHttpUrl(url->href);
    const auto *second = std::get_if<ParsedUrl>(&again);
    if (!second || second->href != url->href || second->host != url->host || second->port != url->port)
        std::abort();
    return 0;
}
