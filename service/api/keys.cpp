/*
 * Computes keyed digests of keys and keeps the secret they depend on in a file. keyDigest hashes
 * the key with SHA-256 and puts the result through HMAC with the secret; rewrappedDigest starts
 * from such a hash in hex and arrives at the same value. The hashing runs on one Sha256 object per
 * thread, so one hash has to end before the next begins. loadKeySecret makes the file when it is
 * absent, while existingKeySecret only reads it.
 */
#include "api/keys.h"

#include "util/private_folders.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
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
    // unsigned char, since a negative char would index before digits: byte 0xe3 gives "e3".
    for (const unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// SHA-256 through one digest fetched once and one context per thread: the
// one-shot calls fetch the algorithm and make a context on every call, which
// cost a shorten more than the hashing itself.
class Sha256
{
public:
    static constexpr std::size_t kSize = 32;
    static constexpr std::size_t kBlock = 64;

    // A failed fetch leaves algorithm() null for the life of the process, so later constructions
    // throw as well.
    Sha256()
        : m_ctx(algorithm() ? EVP_MD_CTX_new() : nullptr)
    {
        if (!m_ctx)
            throw std::runtime_error("SHA-256 is not available");
    }
    ~Sha256() { EVP_MD_CTX_free(m_ctx); }
    // The object owns m_ctx and frees it; a copy would free it a second time.
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    // The calling thread's own.
    static Sha256 &local()
    {
        thread_local Sha256 hasher;
        return hasher;
    }

    // Starts the context afresh, so a hash given up midway by an exception leaves nothing behind
    // in the next one.
    void begin()
    {
        if (EVP_DigestInit_ex2(m_ctx, algorithm(), nullptr) != 1)
            throw std::runtime_error("SHA-256 failed");
    }
    void add(std::string_view data)
    {
        if (EVP_DigestUpdate(m_ctx, data.data(), data.size()) != 1)
            throw std::runtime_error("SHA-256 failed");
    }
    void end(unsigned char (&out)[kSize])
    {
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(m_ctx, out, &size) != 1 || size != kSize)
            throw std::runtime_error("SHA-256 failed");
    }

private:
    static const EVP_MD *algorithm()
    {
        // Kept for the process's life, as OpenSSL keeps its own.
        static EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return md;
    }
    EVP_MD_CTX *m_ctx;
};

// A view into raw, good only while that array lives, so functions that return a digest copy it
// into a std::string. The length is given because the bytes may include zeros.
std::string_view asText(const unsigned char (&raw)[Sha256::kSize])
{
    return std::string_view(reinterpret_cast<const char *>(raw), Sha256::kSize);
}

// HMAC-SHA-256 as RFC 2104 builds it from the hash: H((K ^ opad) || H((K ^
// ipad) || data)), a key longer than a block hashed first.
std::string hmacSha256(std::string_view secret, std::string_view data)
{
    Sha256 &hash = Sha256::local();
    // Zeroed, so that a secret shorter than 64 bytes is padded as HMAC requires; one of 32 bytes
    // fills the first half.
    unsigned char key[Sha256::kBlock] = {};
    if (secret.size() > Sha256::kBlock) {
        unsigned char digest[Sha256::kSize];
        hash.begin();
        hash.add(secret);
        hash.end(digest);
        std::memcpy(key, digest, sizeof digest);
    } else {
        std::memcpy(key, secret.data(), secret.size());
    }
    char pad[Sha256::kBlock];
    // Each call overwrites pad, so the view it returns has to be hashed before the next call.
    const auto padded = [&](unsigned char with) {
        for (std::size_t i = 0; i < Sha256::kBlock; ++i)
            pad[i] = char(key[i] ^ with);
        return std::string_view(pad, sizeof pad);
    };
    unsigned char inner[Sha256::kSize];
    hash.begin();
    hash.add(padded(0x36));
    hash.add(data);
    hash.end(inner);
    unsigned char outer[Sha256::kSize];
    hash.begin();
    hash.add(padded(0x5c));
    hash.add(asText(inner));
    hash.end(outer);
    // A plain memset just before the return could be optimised away.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
    return std::string(asText(outer));
}

// Lower case only, as hex writes it; an upper-case digit gives -1, and rewrappedDigest then
// refuses the whole digest.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reports errno, so nothing that may change it can come between the failure and this call.
[[noreturn]] void secretFailure(const std::string &what, const std::string &path)
{
    throw std::runtime_error("the key secret file " + path + " " + what + ": " + std::strerror(errno));
}

// Reads exactly the secret; an absent file gives an empty string.
std::string readSecret(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only an absent file gives the empty string. An empty or wrong-sized one throws below, so
        // loadKeySecret does not put a new secret in its place, which would change the digest of
        // every key.
        if (errno == ENOENT)
            return {};
        secretFailure("cannot be read", path);
    }
    // One byte more than wanted: a longer file then gives 33 and fails the size test instead of
    // passing as its first 32 bytes.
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
    Sha256 &hash = Sha256::local();
    unsigned char digest[Sha256::kSize];
    hash.begin();
    hash.add(data);
    hash.end(digest);
    return std::string(asText(digest));
}

std::string keyDigest(std::string_view secret, std::string_view key)
{
    return hex(hmacSha256(secret, sha256(key)));
}

// Decodes the hex to the raw bytes that sha256 gives, "7f" being 7 * 16 + 15 = 127, so for the
// SHA-256 of a key the result equals keyDigest of that key. An old digest can thus be converted
// without knowing the key; a change to keyDigest has to keep the two equal.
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
        raw.push_back(char(high * 16 + low));
    }
    return hex(hmacSha256(secret, raw));
}

std::string existingKeySecret(const std::string &path)
{
    return readSecret(path);
}

// The same secret gives the same value, so comparing two values tells whether the secret has
// changed. The text is 24 bytes and keyDigest's input 32, so the two do not feed HMAC the same
// data.
std::string keySecretCheck(std::string_view secret)
{
    return hex(hmacSha256(secret, "vessaro key secret check"));
}

std::string loadKeySecret(const std::string &path)
{
    if (std::string secret = readSecret(path); !secret.empty())
        return secret;

    if (const auto failure = makePrivateFolders(path)) {
        // makePrivateFolders hands its error back as a value, while secretFailure reads errno.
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
    // A short write counts as a failure. fsync comes before the link, so that the final name does
    // not stand for contents a crash could still lose.
    const bool written
        = ::write(fd, secret.data(), secret.size()) == ssize_t(secret.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // link does not replace an existing name, as rename would. EEXIST means that another instance
    // was first, and its secret stands.
    const bool linked = written && (::link(draft.c_str(), path.c_str()) == 0 || errno == EEXIST);
    // unlink may change errno, which secretFailure reports.
    const int saved = errno;
    ::unlink(draft.c_str());
    errno = saved;
    if (!linked)
        secretFailure("cannot be written", path);
    // Read back rather than returning the local secret, which is not the one in the file when
    // another instance was first.
    return readSecret(path);
}

} // namespace vessaro::server
