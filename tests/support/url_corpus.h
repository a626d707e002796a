#pragma once

// Long URLs of every kind a list of real links holds, and the spellings that
// break naive parsers, generated from a seed: the URL parser's comparison
// with Node, the browser test and the bench use the same ones.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vessaro::testing {

struct CorpusUrl
{
    std::string kind; // e.g. "idn-host", "ipv6", "dot-segments"
    std::string text; // UTF-8
};

// The same seed and count give the same URLs, in the same order.
std::vector<CorpusUrl> makeUrlCorpus(std::uint32_t seed, std::size_t count);

} // namespace vessaro::testing
