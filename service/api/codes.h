#pragma once

// Random codes and keys from the kernel's cryptographic source. Codes are
// drawn, never counted, so one code says nothing about another.

#include "store/store.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace vessaro::server {

inline constexpr std::size_t kCodeLength = 7;

// n random characters of alphabet (at most 256 characters), each equally likely.
std::string randomString(std::size_t n, std::string_view alphabet);

// A new ten-digit key, the client's key format.
std::string newKey();

// True for 7 characters of [0-9A-Za-z].
bool isCodeShape(std::string_view text);

// True for the codes that would shadow a path of the service's own.
bool isReservedCode(std::string_view code);

// True for what a link's name may be: a code, or a chosen name (alias) of 3
// to 64 of [A-Za-z0-9_-].
bool isLinkName(std::string_view text);

// True for the names no alias may take, in any case: the service's own paths
// on either listener (admin, api, health, qr, ...).
bool isReservedName(std::string_view name);

// Codes for new links; counts how many it drew (one per new link, plus the rare
// collision).
class RandomCodeSource : public CodeSource
{
public:
    std::string next() override;
    std::uint64_t drawn() const { return m_drawn.load(); }

private:
    std::atomic<std::uint64_t> m_drawn { 0 };
};

} // namespace vessaro::server
