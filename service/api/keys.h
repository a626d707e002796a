#pragma once

// Application keys are kept only as a digest: neither the store, nor a log,
// nor a metric ever holds a key itself.

#include <string>
#include <string_view>

namespace vessaro::server {

// True for exactly ten decimal digits.
bool isKeyShape(std::string_view key);

// Lower-case hex SHA-256 of the key.
std::string keyDigest(std::string_view key);

// Raw 32-byte SHA-256, for the long URL's index.
std::string sha256(std::string_view data);

} // namespace vessaro::server
