#pragma once

// Application keys are kept only as a digest: neither the store, nor a log,
// nor a metric ever holds a key itself. The digest is keyed with a secret kept
// outside the database, so that a copy of the database alone does not let ten
// digits be found by trying them all.

#include <string>
#include <string_view>

namespace vessaro::server {

inline constexpr std::size_t kKeySecretSize = 32;

// True for exactly ten decimal digits.
bool isKeyShape(std::string_view key);

// Lower-case hex HMAC-SHA-256(secret, SHA-256(key)).
std::string keyDigest(std::string_view secret, std::string_view key);

// A digest of schema 1 (lower-case hex SHA-256 of the key) in today's form.
std::string rewrappedDigest(std::string_view secret, std::string_view old_digest);

// Raw 32-byte SHA-256, for the long URL's index.
std::string sha256(std::string_view data);

// The secret in the file at path: 32 random bytes, made there on first use
// (file 0600, new folders 0700). Throws std::runtime_error with a sentence
// for the operator when it cannot be read or made.
std::string loadKeySecret(const std::string &path);

// The secret in the file at path when the file exists, else an empty string;
// never makes one. Throws as loadKeySecret does for a file that is no secret.
std::string existingKeySecret(const std::string &path);

// What a database records of the secret its keys were made with: lower-case
// hex HMAC-SHA-256(secret, "vessaro key secret check"). It tells one secret
// from another and gives nothing of the secret away.
std::string keySecretCheck(std::string_view secret);

} // namespace vessaro::server
