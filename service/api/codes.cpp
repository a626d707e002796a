/*
 * Draws random codes and keys, and tells which names a link may carry. Both draws go through
 * randomString, which gets its bytes from the kernel by fillRandom. RandomCodeSource::next adds
 * the check against reserved codes and a count; whether a code is already in use is not looked up
 * here.
 */
#include "api/codes.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace vessaro::server {

namespace {

constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

void fillRandom(unsigned char *data, std::size_t size)
{
    // getrandom may give fewer bytes than asked or be interrupted: what came is kept and the rest
    // asked for again. Other errors throw, so no caller goes on with unfilled bytes.
    while (size > 0) {
        const ssize_t got = getrandom(data, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        data += got;
        size -= std::size_t(got);
    }
}

} // namespace

std::string randomString(std::size_t n, std::string_view alphabet)
{
    // An empty alphabet would divide by zero below; one above 256 would make limit 0, and no byte
    // would ever be accepted.
    if (alphabet.empty() || alphabet.size() > 256)
        throw std::invalid_argument("randomString: alphabet of 1 to 256 characters");
    // Bytes at or above the largest multiple of the alphabet's size are thrown
    // away, so every character is equally likely.
    const unsigned limit = 256 - 256 % unsigned(alphabet.size());
    std::string out;
    out.reserve(n);
    std::array<unsigned char, 64> pool {};
    std::size_t used = pool.size();
    while (out.size() < n) {
        if (used == pool.size()) {
            fillRandom(pool.data(), pool.size());
            used = 0;
        }
        const unsigned byte = pool[used++];
        // 62 characters give a limit of 248. Were 248 to 255 kept, they would favour the first
        // eight characters.
        if (byte < limit)
            out.push_back(alphabet[byte % alphabet.size()]);
    }
    return out;
}

std::string newKey()
{
    return randomString(10, "0123456789");
}

bool isCodeShape(std::string_view text)
{
    if (text.size() != kCodeLength)
        return false;
    for (const char c : text) {
        if (kCodeAlphabet.find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

bool isReservedCode(std::string_view code)
{
    // Both are seven characters of the code alphabet, so a draw could hit them.
    return code == "healthz" || code == "metrics";
}

bool isLinkName(std::string_view text)
{
    if (text.size() < 3 || text.size() > 64)
        return false;
    for (const char c : text) {
        if (kCodeAlphabet.find(c) == std::string_view::npos && c != '_' && c != '-')
            return false;
    }
    return true;
}

bool isReservedName(std::string_view name)
{
    static constexpr std::string_view kRoutes[] = { "admin", "api", "short_url", "healthz", "metrics", "qr",
        "login", "logout", "links", "keys", "blocks", "static", "favicon", "robots", "well-known" };
    for (const std::string_view route : kRoutes) {
        // Sizes first, because std::equal reads as many characters of route as name has. Only name
        // is folded, so the entries of kRoutes must be lower case.
        if (name.size() == route.size()
            && std::equal(name.begin(), name.end(), route.begin(),
                [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b; }))
            return true;
    }
    return false;
}

std::string RandomCodeSource::next()
{
    for (;;) {
        std::string code = randomString(kCodeLength, kCodeAlphabet);
        if (!isReservedCode(code)) {
            ++m_drawn;
            return code;
        }
    }
}

} // namespace vessaro::server
