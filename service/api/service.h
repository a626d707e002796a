#pragma once

// The service's rules: routes, keys, limits, checks and replies. A plain
// request-to-reply handler: it is tested without a socket, and the socket code
// in http_server.* knows none of this.

#include "api/access_log.h"
#include "api/codes.h"
#include "api/host_blocks.h"
#include "api/link_cache.h"
#include "api/metrics.h"
#include "api/own_links.h"
#include "api/rate_limits.h"
#include "api/url_check.h"
#include "api/visits.h"
#include "http/http_server.h"
#include "store/committer.h"
#include "store/store.h"
#include "util/worker_pool.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace vessaro::server {

struct ServiceConfig
{
    std::string public_url = "http://127.0.0.1:8080"; // no trailing slash
    int redirect_status = 302; // 301, 302, 307 or 308
    double rate_per_second = 0; // per key; 0: no limit
    double burst = 0; // 0: the rate, at least 1
    std::size_t cache_entries = 60000;
    std::chrono::milliseconds key_cache_ttl { 5000 };
    int key_failures_per_minute = 10; // per client (an IPv4 address, an IPv6 /64)
    int key_failures_per_minute_total = 1000; // of all clients together
    // Behind a reverse proxy on this machine: take the client's address from
    // its X-Real-IP header when the peer is a loopback address.
    bool trust_proxy = false;
    std::FILE *access_log = stderr; // nullptr: no access log
    // Link states and blocked hosts; none: every stored link is served.
    AdminStore *admin_store = nullptr;
    std::FILE *error_log = stderr; // store failures, one line each
    // The secret key digests are made with (see keys.h).
    std::string key_secret;
    // Threads for store calls that may wait (keys, links, redirects not in the
    // cache); 0: they run on the network thread, as suits SQLite, whose
    // lookups read mapped memory.
    unsigned lookup_threads = 0;
    // Where visits come from: referring hosts kept by name per link and day,
    // and a MaxMind-format country database (none: no countries).
    std::size_t referrers_per_day = kDefaultReferrersKept;
    std::string geoip_file;
};

// The client's address as the access log and the wrong-key limits take it:
// the peer's, or with trust_proxy a loopback peer's X-Real-IP header.
std::string clientAddressOf(const Request &request, const std::string &peer, bool trust_proxy);

class Service : public RequestHandler
{
public:
    Service(Store &store, ServiceConfig config);
    ~Service() override;

    void handle(Request request, const std::string &client, Reply reply) override;
    Response reject(ReadFailure failure, const std::string &client) override;
    Response refuse(ConnectionRefusal why, const std::string &client) override;
    // Commits what is queued and answers it; later shortens get 503.
    void drain() override;

    // Writes the shortens queued and the visits counted; call after the
    // network has stopped. False when the visits could not be written.
    bool stop();

    // Before the first request only (the port is known once bound).
    void setPublicUrl(std::string url)
    {
        m_own = OwnHost { normalisedHostOf(url) };
        m_config.public_url = std::move(url);
    }
    const std::string &publicUrl() const { return m_config.public_url; }
    VisitCounter &visits() { return m_visits; }
    // Writes the access-log lines buffered so far.
    void flushAccessLog() { m_log.flush(); }
    // After a link was taken down or a host blocked here: no redirect from
    // memory, at once. Changes made anywhere reach the service through the
    // store's changesVersion too, asked before every request that trusts memory.
    void forgetLink(std::string_view code)
    {
        m_cache.erase(code);
        m_visits.forgetLimits();
    }
    void forgetAllLinks()
    {
        m_cache.clear();
        m_visits.forgetLimits();
    }
    void blocksChanged()
    {
        if (m_blocks)
            m_blocks->refresh();
    }
    // Prometheus text, served on the admin address.
    std::string metricsText() const;

private:
    struct Context;
    // Empties the link cache and re-reads the blocks once any instance changed
    // a link or a block. False when the store could not say: the cache, emptied,
    // is not trusted for this request.
    bool catchUpWithChanges();
    void shorten(const std::shared_ptr<Context> &ctx);
    void shortened(const std::shared_ptr<Context> &ctx, const std::string &normalised,
        const std::string &code, std::uint64_t forgets, const std::exception_ptr &error);
    void redirect(const std::shared_ptr<Context> &ctx, std::string_view code);
    void answerRedirect(
        const std::shared_ptr<Context> &ctx, std::string_view code, const std::optional<std::string> &target);
    // What the redirect saw of its visitor, for the visit counter.
    static VisitSeen seenOf(const Context &ctx);
    // The redirect itself, its visit counted.
    void answerCountedRedirect(const std::shared_ptr<Context> &ctx, const std::string &target);
    // Links with an end (see VisitCounter::countWithin): from memory, or read
    // from the store when resolve() found no link without one.
    bool answerKnownEnding(const std::shared_ptr<Context> &ctx, std::string_view code);
    void redirectEnding(const std::shared_ptr<Context> &ctx, std::string_view code);
    // A shorten with alias, expires or max_visits: a link of its own, made on
    // a thread of its own (a durable commit never runs on a network thread).
    void shortenOwn(const std::shared_ptr<Context> &ctx, OwnLinkItem item);
    void ownLinkMade(const std::shared_ptr<Context> &ctx, const std::string &long_url,
        const OwnLinkResult &result, const std::exception_ptr &error);
    void linkInfo(const std::shared_ptr<Context> &ctx, std::string_view code);
    // The page of a code with no link to go to: 410 for a link taken down,
    // else 404.
    void answerNoLink(const std::shared_ptr<Context> &ctx, std::string_view code);
    // GET /CODE/qr.svg and /CODE/qr.png: the short URL as a QR code.
    struct QrRequest
    {
        std::string code;
        bool png = false;
    };
    static std::optional<QrRequest> qrRequestOf(std::string_view path);
    void qrCode(const std::shared_ptr<Context> &ctx, const QrRequest &qr, const std::string &seen_tag);
    // Runs job on a lookup thread when there are some, else here.
    void offload(std::function<void()> job);
    void health(const std::shared_ptr<Context> &ctx);
    // The key of the request, or an error already answered.
    std::optional<KeyRecord> checkKey(
        const std::shared_ptr<Context> &ctx, std::string_view source, bool given);
    // A store failure ends this request only: 503 when a retry may mend it,
    // 500 otherwise; counted and logged with the store's message.
    // A shorten's 200, the same for every kind of link.
    void answerShortened(
        const std::shared_ptr<Context> &ctx, const std::string &code, const std::string &long_url);
    // A shorten that failed: a link taken down meanwhile, or the store.
    void answerShortenFailure(const std::shared_ptr<Context> &ctx, const std::exception_ptr &error);
    void answerStoreFailure(const std::shared_ptr<Context> &ctx, std::exception_ptr failure);
    void logStoreFailure(std::string_view route, std::string_view message) const;
    void answer(const std::shared_ptr<Context> &ctx, Response res);
    void answerError(const std::shared_ptr<Context> &ctx, const ApiError &error, int retry_after = 0);
    // The reply to a request not read or a connection refused, logged.
    Response refusal(const ApiError &error, const std::string &client, const char *route, int retry_after);
    void log(const Context &ctx, const Response &res);

    Store &m_store;
    ServiceConfig m_config;
    OwnHost m_own;
    RandomCodeSource m_codes;
    LinkCache m_cache;
    KeyCache m_keys;
    KeyRateLimiter m_rates;
    KeyFailureLimiter m_failures;
    Metrics m_metrics;
    AccessLog m_log;
    VisitCounter m_visits;
    GroupCommitter m_committer;
    std::unique_ptr<WorkerPool> m_lookups;
    // /healthz apart from the lookups: it answers while they all wait on a lock.
    std::unique_ptr<WorkerPool> m_healthChecks;
    std::unique_ptr<HostBlocks> m_blocks;
    // Links made for their own purpose, one commit each.
    std::unique_ptr<WorkerPool> m_ownLinks;
    // The store's changesVersion last acted on; kNoChangesSeen: none yet, or
    // the store could not say.
    static constexpr std::uint64_t kNoChangesSeen = ~std::uint64_t(0);
    std::atomic<std::uint64_t> m_changesSeen { kNoChangesSeen };
    std::mutex m_changesMutex;
};

} // namespace vessaro::server
