/*
 * Counts requests, their durations and refused connections, and writes them as Prometheus text.
 * The maps, buckets and latency totals change under one mutex, which render() also takes, so those
 * numbers agree with each other in a scrape. Redirects, cache hits and store errors are separate
 * atomics, and the link and batch totals are handed in by the caller.
 */
#include "api/metrics.h"

#include <sstream>

namespace vessaro::server {

void Metrics::request(const std::string &route, int status, double seconds)
{
    std::lock_guard lock(m_mutex);
    // A new route and status pair starts at zero here, so a pair has no line until its first
    // request.
    ++m_requests[{ route, status }];
    // Buckets are cumulative, so the loop does not stop at the first match: 0.03 s adds one to
    // each of the six bounds from 0.05 to 2.5.
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        if (seconds <= kBuckets[i])
            ++m_bucketCounts[i];
    }
    // A request of 3 s fits no bucket and shows only in this count and the sum.
    ++m_latencyCount;
    m_latencySum += seconds;
}

void Metrics::connectionRefused(const std::string &limit)
{
    std::lock_guard lock(m_mutex);
    ++m_refusals[limit];
}

std::string Metrics::render(std::uint64_t links_created, std::uint64_t commit_batches) const
{
    std::ostringstream out;
    std::lock_guard lock(m_mutex);
    out << "# HELP vessaro_http_requests_total HTTP requests by route and status.\n"
           "# TYPE vessaro_http_requests_total counter\n";
    for (const auto &[key, count] : m_requests)
        out << "vessaro_http_requests_total{route=\"" << key.first << "\",status=\"" << key.second << "\"} "
            << count << '\n';
    out << "# HELP vessaro_http_request_duration_seconds Time from a request read to its reply handed to the "
           "socket.\n"
           "# TYPE vessaro_http_request_duration_seconds histogram\n";
    // The stored counts are already cumulative, so they are written without adding them up.
    for (std::size_t i = 0; i < kBuckets.size(); ++i)
        out << "vessaro_http_request_duration_seconds_bucket{le=\"" << kBuckets[i] << "\"} "
            << m_bucketCounts[i] << '\n';
    // The +Inf bucket takes in every request, so it must equal the _count line; both come from
    // m_latencyCount.
    out << "vessaro_http_request_duration_seconds_bucket{le=\"+Inf\"} " << m_latencyCount << '\n'
        << "vessaro_http_request_duration_seconds_sum " << m_latencySum << '\n'
        << "vessaro_http_request_duration_seconds_count " << m_latencyCount << '\n';
    out << "# HELP vessaro_links_created_total Links created (codes drawn for new links).\n"
           "# TYPE vessaro_links_created_total counter\n"
        << "vessaro_links_created_total " << links_created << '\n'
        << "# HELP vessaro_commit_batches_total Shorten transactions committed (one per group).\n"
           "# TYPE vessaro_commit_batches_total counter\n"
        << "vessaro_commit_batches_total " << commit_batches << '\n'
        << "# HELP vessaro_redirects_total Redirects answered.\n"
           "# TYPE vessaro_redirects_total counter\n"
        << "vessaro_redirects_total " << m_redirects.load() << '\n'
        << "# HELP vessaro_redirect_cache_hits_total Redirects answered from memory.\n"
           "# TYPE vessaro_redirect_cache_hits_total counter\n"
        << "vessaro_redirect_cache_hits_total " << m_cacheHits.load() << '\n'
        << "# HELP vessaro_store_errors_total Store calls that failed.\n"
           "# TYPE vessaro_store_errors_total counter\n"
        << "vessaro_store_errors_total " << m_storeErrors.load() << '\n'
        << "# HELP vessaro_connections_refused_total Connections refused by the cap in all or per address.\n"
           "# TYPE vessaro_connections_refused_total counter\n";
    // Both limits are in the map from the start, so their lines appear with 0 before any refusal.
    for (const auto &[limit, count] : m_refusals)
        out << "vessaro_connections_refused_total{limit=\"" << limit << "\"} " << count << '\n';
    return out.str();
}

} // namespace vessaro::server
