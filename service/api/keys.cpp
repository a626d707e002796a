/*
 * Turns application keys into digests bound to a secret, and reads or makes the file holding that
 * secret. A key is hashed with SHA-256, the raw hash goes through HMAC-SHA-256 with the secret,
 * and the result leaves as hex. rewrappedDigest joins that path at its second step, so an old
 * digest comes out equal to a fresh keyDigest of the same key. Failures are thrown as
 * std::runtime_error.
 */
#include "api/keys.h"

#include "util/private_folders.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vessaro::server {

namespace {

std::string hex(std::string_view raw)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    // The unsigned type matters: a negative char would index before digits. Byte 0xAF gives 10 and
    // 15, so "af".
    for (const unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string hmacSha256(std::string_view secret, std::string_view data)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), secret.data(), int(secret.size()),
            reinterpret_cast<const unsigned char *>(data.data()), data.size(), mac, &size))
        throw std::runtime_error("HMAC-SHA-256 failed");
    return std::string(reinterpret_cast<const char *>(mac), size);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Upper-case digits land here too, so rewrappedDigest refuses them.
    return -1;
}

// The message is built from errno, so callers must get here before another call changes it.
[[noreturn]] void secretFailure(const std::string &what, const std::string &path)
{
    throw std::runtime_error("the key secret file " + path + " " + what + ": " + std::strerror(errno));
}

// Reads exactly the secret; an absent file gives an empty string.
std::string readSecret(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        secretFailure("cannot be read", path);
    }
    // One byte of room beyond the secret shows a file that is too long: 40 bytes on disk stop at
    // got = 33 and are refused.
    std::string secret(kKeySecretSize + 1, '\0');
    std::size_t got = 0;
    while (got < secret.size()) {
        const ssize_t n = ::read(fd, secret.data() + got, secret.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    ::close(fd);
    // An empty file is refused here as well, so an empty result means only that the file is
    // absent.
    if (got != kKeySecretSize)
        throw std::runtime_error(
            "the key secret file " + path + " must hold exactly 32 bytes; it is not a key secret");
    secret.resize(kKeySecretSize);
    return secret;
}

} // namespace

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

std::string keyDigest(std::string_view secret, std::string_view key)
{
    return hex(hmacSha256(secret, sha256(key)));
}

std::string rewrappedDigest(std::string_view secret, std::string_view old_digest)
{
    if (old_digest.size() != 64)
        throw std::runtime_error("a key digest of the old form is 64 hex digits");
    std::string raw;
    for (std::size_t i = 0; i < old_digest.size(); i += 2) {
        const int high = hexValue(old_digest[i]);
        const int low = hexValue(old_digest[i + 1]);
        if (high < 0 || low < 0)
            throw std::runtime_error("a key digest of the old form is 64 hex digits");
        // The pair "af" becomes 10 * 16 + 15 = 175, the byte that hex() would write as "af".
        raw.push_back(char(high * 16 + low));
    }
    return hex(hmacSha256(secret, raw));
}

std::string existingKeySecret(const std::string &path)
{
    return readSecret(path);
}

std::string keySecretCheck(std::string_view secret)
{
    // The text is 24 bytes and a key's hash is 32, so this input is never that of a key digest.
    return hex(hmacSha256(secret, "vessaro key secret check"));
}

std::string loadKeySecret(const std::string &path)
{
    if (std::string secret = readSecret(path); !secret.empty())
        return secret;

    if (const auto failure = makePrivateFolders(path)) {
        // The folder error comes back as a value, while secretFailure reads errno.
        errno = failure->error;
        secretFailure("cannot be made in its folder", path);
    }
    std::string secret(kKeySecretSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(secret.data()), int(secret.size())) != 1)
        throw std::runtime_error("no random bytes for the key secret");
    // Written whole under another name, then linked in place: two instances
    // starting at once end up with the same secret, and none reads half a file.
    const std::string draft = path + ".new." + std::to_string(::getpid());
    const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        secretFailure("cannot be made", path);
    const bool written
        = ::write(fd, secret.data(), secret.size()) == ssize_t(secret.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // link() never replaces an existing file, so the first instance wins and EEXIST counts as
    // success for the others. A draft that was not fully written is never linked.
    const bool linked = written && (::link(draft.c_str(), path.c_str()) == 0 || errno == EEXIST);
    const int saved = errno;
    ::unlink(draft.c_str());
    // unlink() may have changed errno, which the message below needs.
    errno = saved;
    if (!linked)
        secretFailure("cannot be written", path);
    // Read back rather than returning the local secret: when another instance linked first, the
    // local one was never put in place.
    return readSecret(path);
}

} // namespace vessaro::server
