#pragma once

// Rate limits: a token bucket per key, and a count of wrong-key attempts per
// client address so that ten-digit keys cannot be tried through.

#include "store/store.h"

#include <chrono>
#include <list>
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

// Wrong keys counted per client: an IPv4 address, or an IPv6 /64 (what one
// subscriber is given), so one host cannot try keys through by changing its
// address. The table keeps the clients seen most recently and forgets the
// least recent when full, so filling it does not reset a client that keeps
// trying. A ceiling on all wrong keys a minute bounds a guess spread over many
// clients.
class KeyFailureLimiter
{
public:
    struct Limits
    {
        int per_client = 10;
        int all = 1000; // 0: no ceiling
        std::chrono::seconds window { 60 };
        std::size_t clients_tracked = 100000;
    };
    explicit KeyFailureLimiter(Limits limits)
        : m_limits(limits)
    {
    }
    // Seconds until the ceiling on all clients lifts, or nothing when under it.
    std::optional<int> ceilingReached(Clock::time_point now = Clock::now());
    // Seconds until this address may try keys again, or nothing when it may now.
    std::optional<int> blocked(const std::string &address, Clock::time_point now = Clock::now());
    void recordFailure(const std::string &address, Clock::time_point now = Clock::now());

private:
    struct Entry
    {
        std::string client;
        int failures = 0;
        Clock::time_point start;
    };
    int secondsLeft(Clock::time_point start, Clock::time_point now) const;

    const Limits m_limits;
    std::mutex m_mutex;
    std::list<Entry> m_recent; // the most recently seen first
    std::unordered_map<std::string, std::list<Entry>::iterator> m_clients;
    int m_allFailures = 0;
    Clock::time_point m_allStart;
};

// The client an address counts as: itself for IPv4 (also IPv4-mapped), its
// /64 for IPv6; text that is no address stays as it is.
std::string clientOf(const std::string &address);

// Keys looked up by digest, kept for a few seconds so a busy key does not ask
// the store on every request; a change in any instance (the store's
// changesVersion) empties it, so a revocation holds from the next request.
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
