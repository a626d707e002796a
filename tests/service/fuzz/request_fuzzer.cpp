// Feeds bytes to the request parser as an HTTP request, and its target's
// url_long to the long-URL check. A URL the check accepts must come out clean
// (no space or control character, at most 4096 bytes, http or https) and must
// come out unchanged when checked again.
#include "api/url_check.h"
#include "url/whatwg_url.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <cstdlib>

namespace http = boost::beast::http;
namespace urls = boost::urls;
using vessaro::server::normaliseLongUrl;
using vessaro::server::OwnHost;

static void checkLongUrl(std::string_view value)
{
    const OwnHost own { "s.example.com" };
    auto result = normaliseLongUrl(value, own);
    const auto *url = std::get_if<std::string>(&result);
    if (!url)
        return;
    if (url->size() > vessaro::url::kMaxUrlBytes)
        std::abort();
    for (const char c : *url) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            std::abort();
    }
    if (!url->starts_with("http://") && !url->starts_with("https://"))
        std::abort();
    auto again = normaliseLongUrl(*url, own);
    const auto *second = std::get_if<std::string>(&again);
    if (!second || *second != *url)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    checkLongUrl(text);

    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(8 * 1024);
    parser.header_limit(32 * 1024);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_header_done())
        return 0;
    const auto target = parser.get().target();
    auto parsed = urls::parse_origin_form(target);
    if (!parsed)
        return 0;
    for (const auto &param : parsed->params(urls::encoding_opts(false, false, false))) {
        if (param.key == "url_long")
            checkLongUrl(param.value);
    }
    return 0;
}
