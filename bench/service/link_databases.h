#pragma once

// The link databases of the redirect, growth and admin parts: links of one
// key whose codes are spread over all 62^7 codes, built once into the cache
// folder and reused.

#include <cstdint>
#include <string>

namespace vessaro::bench {

// When every link of linksDatabase was made: one second for all.
constexpr std::int64_t kLinksCreated = 1765000000;

// The code of link i: i spread over all 62^7 codes (1000003 is prime to 62,
// so no two links share one). kRandomScript draws codes the same way.
std::string linkCode(std::uint64_t i);

// The code half way down the links of linksDatabase(links), newest first.
std::string middleCode(std::uint64_t links);

// 32 bytes as different from seed to seed as a SHA-256 URL digest (splitmix64).
std::string urlDigest(std::uint64_t seed);

// A database of `links` links of one key, link i with code linkCode(i), in
// the cache folder: built once (the server makes the schema and the key, then
// the rows go in in one unsynchronised transaction) and reused when present.
std::string linksDatabase(std::uint64_t links);

} // namespace vessaro::bench
