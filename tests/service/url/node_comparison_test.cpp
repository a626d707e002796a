// The parser against one nobody here wrote: Node's URL, which follows the URL
// Standard, on 100,000 generated long URLs. Every URL accepted must come out
// as Node's href; every URL refused must be refused by Node too, or be one of
// the refusals the service adds on purpose (checked against Node's reading).

#include "url/whatwg_url.h"
#include "url_corpus.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

namespace vessaro::url {
namespace {

constexpr std::size_t kCorpusSize = 100000;
constexpr std::uint32_t kSeed = 20261216;

struct KindCounts
{
    std::size_t tried = 0;
    std::size_t same = 0; // accepted, same href as Node
    std::size_t bothRefused = 0;
    std::size_t refusedOnPurpose = 0; // Node accepts; the service refuses by its own rule
};

std::string readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

bool hasControlInside(std::string_view text)
{
    const auto first
        = text.find_first_not_of(std::string_view("\0\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r"
                                                  "\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19"
                                                  "\x1a\x1b\x1c\x1d\x1e\x1f ",
            33));
    const auto last
        = text.find_last_not_of(std::string_view("\0\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r"
                                                 "\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19"
                                                 "\x1a\x1b\x1c\x1d\x1e\x1f ",
            33));
    if (first == std::string_view::npos)
        return false;
    for (std::size_t i = first; i <= last; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

// Whether a refusal that Node does not share is one of the service's own
// rules, judged from the input and from Node's reading of it.
bool isRefusalOnPurpose(Refusal reason, std::string_view input, std::string_view nodeHref)
{
    switch (reason) {
    case Refusal::NotHttp:
        return !nodeHref.starts_with("http://") && !nodeHref.starts_with("https://");
    case Refusal::TooLong:
        return nodeHref.size() > kMaxUrlBytes;
    case Refusal::ControlCharacter:
        return hasControlInside(input);
    case Refusal::UserInfo: {
        // An '@' in the authority (after the scheme and its slashes, before the
        // path, query or fragment), even an empty user name that Node drops;
        // an '@' in a query is no user name.
        const std::size_t colon = input.find(':');
        if (colon == std::string_view::npos)
            return false;
        std::size_t from = colon + 1;
        while (from < input.size() && (input[from] == '/' || input[from] == '\\'))
            ++from;
        const std::string_view rest = input.substr(from);
        return rest.substr(0, rest.find_first_of("/\\?#")).find('@') != std::string_view::npos;
    }
    default:
        return false;
    }
}

TEST(UrlAgainstNode, EveryUrlOfTheCorpusGivesNodesHrefOrAnAllowedRefusal)
{
    const auto corpus = vessaro::testing::makeUrlCorpus(kSeed, kCorpusSize);
    // A folder of this process's own: two runs at once (two checkouts) must
    // not read each other's files.
    const auto folder
        = std::filesystem::path(::testing::TempDir()) / ("url-against-node-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const auto inPath = folder / "urls.json";
    const auto outPath = folder / "hrefs.json";
    {
        boost::json::array texts;
        for (const auto &url : corpus)
            texts.emplace_back(url.text);
        std::ofstream(inPath, std::ios::binary) << boost::json::serialize(texts);
    }
    std::filesystem::remove(outPath);
    const std::string command = std::string("timeout 180 '") + VESSARO_NODE_PATH
        + "' '" VESSARO_NODE_HREF_SCRIPT "' '" + inPath.string() + "' '" + outPath.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command << " failed; is Debian's nodejs installed?";
    const auto hrefs = boost::json::parse(readFile(outPath)).as_array();
    std::filesystem::remove_all(folder);
    ASSERT_EQ(hrefs.size(), corpus.size());

    std::map<std::string, KindCounts> kinds;
    std::size_t differences = 0;
    std::ostringstream shown;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const auto &url = corpus[i];
        const std::string nodeHref = hrefs[i].is_null() ? std::string() : std::string(hrefs[i].as_string());
        auto &counts = kinds[url.kind];
        ++counts.tried;
        const auto result = parseHttpUrl(url.text);
        std::string fault;
        if (const auto *parsed = std::get_if<ParsedUrl>(&result)) {
            if (parsed->href == nodeHref)
                ++counts.same;
            else
                fault = "ours " + parsed->href + "\n   node " + (nodeHref.empty() ? "refuses" : nodeHref);
        } else {
            const auto &refused = std::get<RefusedUrl>(result);
            if (nodeHref.empty())
                ++counts.bothRefused;
            else if (isRefusalOnPurpose(refused.reason, url.text, nodeHref))
                ++counts.refusedOnPurpose;
            else
                fault = "ours refuses (" + std::to_string(int(refused.reason)) + ") " + refused.message
                    + "\n   node " + nodeHref;
        }
        if (!fault.empty() && ++differences <= 25)
            shown << "[" << url.kind << "] " << url.text << "\n   " << fault << "\n";
    }

    std::cout << "kind                              tried    same  both-refused  refused-on-purpose\n";
    for (const auto &[kind, c] : kinds) {
        char line[160];
        std::snprintf(line, sizeof line, "%-32s %6zu  %6zu  %12zu  %18zu\n", kind.c_str(), c.tried, c.same,
            c.bothRefused, c.refusedOnPurpose);
        std::cout << line;
    }
    EXPECT_EQ(differences, 0u) << shown.str();
}

} // namespace
} // namespace vessaro::url
