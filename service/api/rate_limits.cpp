#include "api/rate_limits.h"

#include <algorithm>
#include <cmath>

namespace vessaro::server {

namespace {
constexpr std::size_t kMaxTracked = 100000;
}

std::optional<double> KeyRateLimiter::take(
    std::int64_t key_id, double rate, double burst, Clock::time_point now)
{
    if (!(rate > 0))
        return std::nullopt;
    burst = std::max(burst, 1.0);
    std::lock_guard lock(m_mutex);
    auto [it, fresh] = m_buckets.try_emplace(key_id, Bucket { burst, now });
    Bucket &b = it->second;
    if (!fresh) {
        const double elapsed = std::chrono::duration<double>(now - b.last).count();
        b.tokens = std::min(burst, b.tokens + elapsed * rate);
        b.last = now;
    }
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return std::nullopt;
    }
    return (1.0 - b.tokens) / rate;
}

std::optional<int> KeyFailureLimiter::blocked(const std::string &address, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(address);
    if (it == m_entries.end())
        return std::nullopt;
    if (now - it->second.start >= m_window) {
        m_entries.erase(it);
        return std::nullopt;
    }
    if (it->second.failures < m_max)
        return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::seconds>(m_window - (now - it->second.start));
    return int(std::max<std::int64_t>(1, left.count()));
}

void KeyFailureLimiter::recordFailure(const std::string &address, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    if (m_entries.size() >= kMaxTracked) {
        std::erase_if(m_entries, [&](const auto &e) { return now - e.second.start >= m_window; });
        if (m_entries.size() >= kMaxTracked)
            m_entries.clear();
    }
    Entry &e = m_entries[address];
    if (e.failures == 0 || now - e.start >= m_window) {
        e.failures = 0;
        e.start = now;
    }
    ++e.failures;
}

std::optional<KeyRecord> KeyCache::find(Store &store, const std::string &digest)
{
    const auto now = Clock::now();
    if (m_ttl.count() > 0) {
        // A key changed in any instance empties the cache before the next lookup.
        const std::uint64_t version = store.keysVersion();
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
        m_entries[digest] = Entry { record, now };
    }
    return record;
}

} // namespace vessaro::server
