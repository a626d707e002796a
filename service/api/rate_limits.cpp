/*
 * Slows callers down in three ways, each behind its own mutex. A token bucket per key id refills
 * by elapsed time and says how long a refused caller must wait. Wrong keys are counted in fixed
 * windows, per client and for all clients together, while keys that proved right are remembered
 * per client so that they can be told apart past the shared ceiling. Key records are kept by
 * digest for a short time and dropped when the store reports a change. The failure counter pairs
 * each list with a map of iterators into it, so an entry enters and leaves both together.
 */
#include "api/rate_limits.h"

#include "api/numbers.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cmath>

namespace vessaro::server {

namespace {
constexpr std::size_t kMaxTracked = 100000;

// A proof is kept by the client and half the key's digest: 128 bits tell keys
// apart as well as all 256, in half the memory.
std::string proofOf(const std::string &address, std::string_view key_digest)
{
    return clientOf(address) + " " + std::string(key_digest.substr(0, 32));
}
} // namespace

std::optional<double> rateFromText(std::string_view text)
{
    const std::optional<double> v = parseNumber<double>(text);
    if (!v)
        return std::nullopt;
    if (*v == 0)
        return 0.0; // "-0" as well
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(*v >= kLeastRate && *v <= kMostRate))
        return std::nullopt;
    return v;
}

std::optional<double> KeyRateLimiter::take(
    std::int64_t key_id, double rate, double burst, Clock::time_point now)
{
    if (!(rate > 0) || std::isinf(rate))
        return std::nullopt;
    // A burst under 1, or NaN, becomes 1: a bucket that cannot hold a whole token would refuse
    // every request.
    burst = burst >= 1.0 ? std::min(burst, kMostRate) : 1.0;
    std::lock_guard lock(m_mutex);
    auto [it, fresh] = m_buckets.try_emplace(key_id, Bucket { burst, now });
    Bucket &b = it->second;
    if (!fresh) {
        const double elapsed = std::chrono::duration<double>(now - b.last).count();
        // With rate 2, burst 5 and 0.5 tokens left, one second later gives min(5, 0.5 + 2) = 2.5
        // tokens.
        b.tokens = std::min(burst, b.tokens + elapsed * rate);
        b.last = now;
    }
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return std::nullopt;
    }
    // A refusal takes no tokens, so asking again does not lengthen the wait: 0.25 tokens at rate
    // 0.5 means (1 - 0.25) / 0.5 = 1.5 seconds.
    return std::min((1.0 - b.tokens) / rate, kLongestWaitSeconds);
}

std::string clientOf(const std::string &address)
{
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(address, ec);
    if (ec)
        return address;
    if (parsed.is_v4())
        return parsed.to_string();
    const auto v6 = parsed.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    // Clearing the low eight bytes leaves the 64-bit prefix, so two addresses of one /64 give the
    // same text.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

int KeyFailureLimiter::secondsLeft(Clock::time_point start, Clock::time_point now) const
{
    // Rounded up, so 12.3 seconds left are told as 13 and a client is not sent back before the
    // window ends.
    const auto left = std::chrono::ceil<std::chrono::seconds>(m_limits.window - (now - start));
    return int(std::max<std::int64_t>(1, left.count()));
}

std::optional<int> KeyFailureLimiter::ceilingReached(Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    if (m_limits.all <= 0 || m_allFailures < m_limits.all || now - m_allStart >= m_limits.window)
        return std::nullopt;
    return secondsLeft(m_allStart, now);
}

std::optional<int> KeyFailureLimiter::blocked(const std::string &address, Clock::time_point now)
{
    {
        // Nearly always so: no client to find, no address to read.
        std::lock_guard lock(m_mutex);
        if (m_clients.empty())
            return std::nullopt;
    }
    const std::string client = clientOf(address);
    std::lock_guard lock(m_mutex);
    const auto it = m_clients.find(client);
    if (it == m_clients.end())
        return std::nullopt;
    const auto entry = it->second;
    // The window has passed: the entry leaves the list and the map together, or the map would keep
    // an iterator to a freed entry.
    if (now - entry->start >= m_limits.window) {
        m_recent.erase(entry);
        m_clients.erase(it);
        return std::nullopt;
    }
    // A client that keeps trying stays among the recent ones.
    m_recent.splice(m_recent.begin(), m_recent, entry);
    if (entry->failures < m_limits.per_client)
        return std::nullopt;
    return secondsLeft(entry->start, now);
}

void KeyFailureLimiter::recordFailure(const std::string &address, Clock::time_point now)
{
    std::string client = clientOf(address);
    std::lock_guard lock(m_mutex);
    // A window starts at the first failure after the last one ran out; it does not slide.
    if (m_allFailures == 0 || now - m_allStart >= m_limits.window) {
        m_allFailures = 0;
        m_allStart = now;
    }
    ++m_allFailures;
    auto it = m_clients.find(client);
    if (it == m_clients.end()) {
        m_recent.push_front(Entry { client, 0, now });
        it = m_clients.emplace(std::move(client), m_recent.begin()).first;
        // Eviction is from the back; keeping at least one spares the entry just pushed to the
        // front, which is used below.
        while (m_recent.size() > std::max<std::size_t>(1, m_limits.clients_tracked)) {
            m_clients.erase(m_recent.back().client);
            m_recent.pop_back();
        }
    } else {
        m_recent.splice(m_recent.begin(), m_recent, it->second);
    }
    Entry &e = *it->second;
    if (e.failures == 0 || now - e.start >= m_limits.window) {
        e.failures = 0;
        e.start = now;
    }
    ++e.failures;
}

void KeyFailureLimiter::recordSuccess(
    const std::string &address, std::string_view key_digest, Clock::time_point now)
{
    std::string pair = proofOf(address, key_digest);
    std::lock_guard lock(m_mutex);
    if (auto it = m_proven.find(pair); it != m_proven.end()) {
        it->second->when = now;
        m_proofs.splice(m_proofs.begin(), m_proofs, it->second);
        return;
    }
    m_proofs.push_front(Proof { pair, now });
    m_proven.emplace(std::move(pair), m_proofs.begin());
    while (m_proofs.size() > std::max<std::size_t>(1, m_limits.proven_tracked)) {
        m_proven.erase(m_proofs.back().pair);
        m_proofs.pop_back();
    }
}

bool KeyFailureLimiter::proven(const std::string &address, std::string_view key_digest, Clock::time_point now)
{
    const std::string pair = proofOf(address, key_digest);
    std::lock_guard lock(m_mutex);
    const auto it = m_proven.find(pair);
    // An outdated proof only stops counting; it stays in the table until renewed or pushed out.
    return it != m_proven.end() && now - it->second->when < m_limits.proven_for;
}

std::optional<KeyRecord> KeyCache::find(Store &store, const std::string &digest)
{
    const auto now = Clock::now();
    if (m_ttl.count() > 0) {
        // A key changed in any instance empties the cache before the next lookup.
        const std::uint64_t version = store.changesVersion();
        std::lock_guard lock(m_mutex);
        if (version != m_version) {
            m_entries.clear();
            m_version = version;
        }
        if (auto it = m_entries.find(digest); it != m_entries.end() && now - it->second.fetched < m_ttl)
            return it->second.record;
    }
    std::optional<KeyRecord> record = store.findKey(digest);
    if (m_ttl.count() > 0) {
        std::lock_guard lock(m_mutex);
        if (m_entries.size() >= kMaxTracked)
            m_entries.clear();
        // A digest with no key is kept as well, as an empty record, so repeating an unknown key
        // does not ask the store each time.
        m_entries[digest] = Entry { record, now };
    }
    return record;
}

} // namespace vessaro::server
