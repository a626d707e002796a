#pragma once

// Counters for /metrics, in the Prometheus text format.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace vessaro::server {

class Metrics
{
public:
    void request(const std::string &route, int status, double seconds);
    void redirect() { ++m_redirects; }
    void storeError() { ++m_storeErrors; }
    void cacheHit() { ++m_cacheHits; }
    // limit: "all" or "address", the cap that refused a connection.
    void connectionRefused(const std::string &limit);

    // linksCreated: read at render time (the codes drawn for new links).
    std::string render(std::uint64_t links_created, std::uint64_t commit_batches) const;

private:
    static constexpr std::array<double, 12> kBuckets { 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
        0.25, 0.5, 1.0, 2.5 };
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, int>, std::uint64_t> m_requests;
    std::array<std::uint64_t, kBuckets.size()> m_bucketCounts {};
    std::uint64_t m_latencyCount = 0;
    double m_latencySum = 0;
    std::atomic<std::uint64_t> m_redirects { 0 };
    std::atomic<std::uint64_t> m_storeErrors { 0 };
    std::atomic<std::uint64_t> m_cacheHits { 0 };
    std::map<std::string, std::uint64_t> m_refusals { { "address", 0 }, { "all", 0 } };
};

} // namespace vessaro::server
