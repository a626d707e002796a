#pragma once

// Rate limits: a token bucket per key, and a count of wrong-key attempts per
// client address so that ten-digit keys cannot be tried through.

#include "store/store.h"

#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vessaro::server {

using Clock = std::chrono::steady_clock;

// One rule for a rate (requests a second) or a burst wherever an operator sets
// one: the serve settings, keys rate and the admin page. Zero is no limit;
// anything else is a finite number from kLeastRate to kMostRate, since a rate
// of 1e-300 is a wait of ages and one past kMostRate no limit at all.
inline constexpr double kLeastRate = 0.001;
inline constexpr double kMostRate = 1e9;
std::optional<double> rateFromText(std::string_view text);
// The rule in words, for the messages that refuse a value.
inline constexpr const char *kRateRule = "0 (no limit) or a number from 0.001 to 1000000000";

// The longest wait a refusal names: a rate stored before the rule above
// existed may still be tiny.
inline constexpr double kLongestWaitSeconds = 86400;

class KeyRateLimiter
{
public:
    // Takes one token from the key's bucket. Nothing when allowed, else the
    // seconds until a token is there, at most kLongestWaitSeconds. A rate of
    // zero or less, or one that is no number, means no limit.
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
// clients. Past it, no key is tried but one its client proved right before:
// trying that one tells a guesser nothing, so a flood keeps guessing as slow
// as the ceiling makes it and stops no client whose key is right.
class KeyFailureLimiter
{
public:
    struct Limits
    {
        int per_client = 10;
        int all = 1000; // 0: no ceiling
        std::chrono::seconds window { 60 };
        std::size_t clients_tracked = 100000;
        std::chrono::seconds proven_for { 24 * 3600 };
        std::size_t proven_tracked = 100000; // pairs of client and key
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
    // A key (its digest) this address's client was let in with.
    void recordSuccess(
        const std::string &address, std::string_view key_digest, Clock::time_point now = Clock::now());
    // Whether the client proved this key within proven_for.
    bool proven(
        const std::string &address, std::string_view key_digest, Clock::time_point now = Clock::now());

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

    struct Proof
    {
        std::string pair; // the client, a space, the start of the key's digest
        Clock::time_point when;
    };
    std::list<Proof> m_proofs; // the most recent first
    std::unordered_map<std::string, std::list<Proof>::iterator> m_proven;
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
