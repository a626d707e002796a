// Prints URLs of the tests' corpus that a browser can open on loopback, one
// JSON object a line ({"kind","text","href"}): accepted by the parser, with a
// host name (IP literals would leave loopback) and the default port. https
// is read as http, since the pages are served without TLS.
//   url_sample SEED COUNT

#include "url/whatwg_url.h"
#include "url_corpus.h"

#include <boost/json.hpp>

#include <cctype>
#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SEED COUNT\n", argv[0]);
        return 2;
    }
    const auto corpus
        = vessaro::testing::makeUrlCorpus(std::uint32_t(std::stoul(argv[1])), std::stoul(argv[2]));
    for (const auto &url : corpus) {
        std::string text = url.text;
        const auto start = text.find_first_not_of(std::string(" \x01\x02\x03\x1f", 5));
        if (start != std::string::npos && text.size() - start > 6) {
            std::string scheme = text.substr(start, 6);
            for (char &c : scheme)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            if (scheme == "https:")
                text.erase(start + 4, 1);
        }
        const auto result = vessaro::url::parseHttpUrl(text);
        const auto *parsed = std::get_if<vessaro::url::ParsedUrl>(&result);
        if (!parsed || !parsed->port.empty() || parsed->host.starts_with('[') || parsed->host == "localhost"
            || parsed->host.find_first_not_of("0123456789.") == std::string::npos)
            continue;
        boost::json::object line { { "kind", url.kind }, { "text", text }, { "href", parsed->href } };
        std::printf("%s\n", boost::json::serialize(line).c_str());
    }
    return 0;
}
