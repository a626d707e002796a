#include "api/keys.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace vessaro::server {

bool isKeyShape(std::string_view key)
{
    if (key.size() != 10)
        return false;
    for (const char c : key) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

std::string sha256(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return std::string(reinterpret_cast<const char *>(digest), size);
}

std::string keyDigest(std::string_view key)
{
    static constexpr char hex[] = "0123456789abcdef";
    const std::string raw = sha256(key);
    std::string out;
    out.reserve(raw.size() * 2);
    for (const unsigned char c : raw) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

} // namespace vessaro::server
