#pragma once

// A code as one 64-bit number: its bytes and its length. The link cache and
// the visit counter key their flat tables by it, so neither allocates per code.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vessaro::server {

// Codes of one to seven bytes (every code is seven); 0 for anything else.
inline std::uint64_t packedCode(std::string_view code)
{
    if (code.empty() || code.size() > 7)
        return 0;
    std::uint64_t key = 0;
    std::memcpy(&key, code.data(), code.size());
    return key | (std::uint64_t(code.size()) << 56);
}

inline std::string unpackedCode(std::uint64_t key)
{
    std::string code(std::size_t(key >> 56), '\0');
    std::memcpy(code.data(), &key, code.size());
    return code;
}

// Where a packed code starts probing in a table of `mask + 1` slots.
inline std::size_t homeSlot(std::uint64_t key, std::size_t mask)
{
    return std::size_t((key * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
}

} // namespace vessaro::server
