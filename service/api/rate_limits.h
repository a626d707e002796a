#pragma once

// Rate limits: a token bucket per key, and a count of wrong-key attempts per
// client address so that ten-digit keys cannot be tried through.

#include "store/store.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vessaro::server {

using Clock = std::chrono::steady_clock;

class KeyRateLimiter
{
public:
    // Takes one token from the key's bucket. Nothing when allowed, else the
    // seconds until a token is there. A rate of zero or less means no limit.
    std::optional<double> take(
        std::int64_t key_id, double rate_per_second, double burst, Clock::time_point now = Clock::now());

private:
    struct Bucket
    {
        double tokens;
        Clock::time_point last;
    };
    std::mutex m_mutex;
    std::unordered_map<std::int64_t, Bucket> m_buckets;
};

class KeyFailureLimiter
{
public:
    KeyFailureLimiter(int max_failures, std::chrono::seconds window)
        : m_max(max_failures)
        , m_window(window)
    {
    }
    // Seconds until this address may try keys again, or nothing when it may now.
    std::optional<int> blocked(const std::string &address, Clock::time_point now = Clock::now());
    void recordFailure(const std::string &address, Clock::time_point now = Clock::now());

private:
    struct Entry
    {
        int failures = 0;
        Clock::time_point start;
    };
    const int m_max;
    const std::chrono::seconds m_window;
    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
};

// Keys looked up by digest, kept for a few seconds so a busy key does not ask
// the store on every request; a change of any key in any instance (the
// store's keysVersion) empties it, so a revocation holds from the next request.
class KeyCache
{
public:
    explicit KeyCache(std::chrono::milliseconds ttl)
        : m_ttl(ttl)
    {
    }
    std::optional<KeyRecord> find(Store &store, const std::string &digest);

private:
    struct Entry
    {
        std::optional<KeyRecord> record;
        Clock::time_point fetched;
    };
    const std::chrono::milliseconds m_ttl;
    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
    std::uint64_t m_version = 0;
};

} // namespace vessaro::server
