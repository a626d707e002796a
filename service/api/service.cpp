/*
 * Takes each HTTP request from its raw target to its answer: shortening, redirects, link details,
 * QR pictures and health. A shared context carries the request through worker threads and
 * callbacks, and the routes finish in answer(), which counts, logs and sends the reply. Work that
 * may block on the store goes to worker pools, or runs in place when there are no lookup threads.
 * Cached links, blocked hosts and visit limits are used only after a check of the store's change
 * version, so a change made elsewhere takes effect here. Failures of the store are turned into
 * error replies at the point where each route calls it.
 */
#include "api/service.h"

#include "api/keys.h"
#include "api/qr_code.h"
#include "api/replies.h"
#include "api/visit_sources.h"
#include "http/reply.h"

#include <boost/asio/ip/address.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace vessaro::server {

namespace urls = boost::urls;
namespace json = boost::json;

namespace {

constexpr std::size_t kMaxTarget = 16 * 1024;
constexpr int kStoreRetryAfterSeconds = 2;

// A code or a chosen name ([A-Za-z0-9_-]) after the slash.
bool isSingleWord(std::string_view path)
{
    // A lone "/" is refused here, so a path that passes has at least one character after the
    // slash.
    if (path.size() < 2 || path[0] != '/')
        return false;
    for (const char c : path.substr(1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'
                || c == '-'))
            return false;
    }
    return true;
}

std::int64_t secondsNow()
{
    return std::int64_t(std::time(nullptr));
}

// alias, expires and max_visits as given; none when absent.
std::optional<ApiError> ownLinkOptionsOf(
    const urls::params_encoded_view &params, const urls::encoding_opts &opts, OwnLinkOptions &options)
{
    // Each param is decoded into a value of its own: kept here while read.
    std::optional<std::string> values[3];
    const char *names[3] = { "alias", "expires", "max_visits" };
    for (int i = 0; i < 3; ++i) {
        // A parameter present without a value is kept as empty text, which given() tells apart
        // from one that is absent.
        if (const auto it = params.find(names[i]); it != params.end())
            values[i] = (*it).value.decode(opts);
    }
    const auto given = [&](int i) -> std::optional<std::string_view> {
        if (!values[i])
            return std::nullopt;
        return std::string_view(*values[i]);
    };
    return readOwnLinkOptions(given(0), given(1), given(2), secondsNow(), options);
}

VisitSourceOptions visitSourceOptions(const ServiceConfig &config)
{
    VisitSourceOptions options;
    options.referrers_kept = config.referrers_per_day;
    if (!config.geoip_file.empty())
        options.countries = std::make_shared<const CountryDatabase>(config.geoip_file);
    return options;
}

} // namespace

// The state of one request. Jobs and callbacks hold it by shared_ptr, which keeps it alive until
// the last of them is done. url is a view into target, so target must not change once it has been
// parsed.
struct Service::Context
{
    http::verb method = http::verb::unknown; // unknown: the request was not read
    unsigned version = 11;
    ReplyFraming framing;
    std::string client;
    std::string target;
    urls::url_view url; // of target, parsed once for every route
    std::string long_url; // of a shorten, as normalised
    std::string path = "-";
    // A redirect's, kept for its Referer and User-Agent: moved, not copied.
    Request request;
    std::string route = "other";
    const char *allow = "GET, HEAD"; // the methods the path takes, for a 405
    int error = 0;
    Clock::time_point start = Clock::now();
    Reply reply;
};

// config is moved into m_config first, so the initialisers after it read the member and not the
// emptied parameter.
Service::Service(Store &store, ServiceConfig config)
    : m_store(store)
    , m_config(std::move(config))
    , m_own { normalisedHostOf(m_config.public_url) }
    , m_cache(m_config.cache_entries)
    , m_keys(m_config.key_cache_ttl)
    , m_failures(KeyFailureLimiter::Limits { m_config.key_failures_per_minute,
          m_config.key_failures_per_minute_total, std::chrono::seconds(60) })
    , m_log(m_config.access_log)
    , m_visits(
          store,
          [this](const std::string &message) {
              m_metrics.storeError();
              logStoreFailure("visits", message);
          },
          visitSourceOptions(m_config))
    , m_committer(store, m_codes)
{
    // With no lookup threads both pools stay null and jobs run on the calling thread. Health
    // checks get a worker of their own so that they do not queue behind slow lookups.
    if (m_config.lookup_threads > 0) {
        m_lookups = std::make_unique<WorkerPool>(m_config.lookup_threads);
        m_healthChecks = std::make_unique<WorkerPool>(1);
    }
    // Without an admin store m_blocks stays null, and shorten() then checks no host.
    if (m_config.admin_store)
        m_blocks = std::make_unique<HostBlocks>(*m_config.admin_store);
    m_ownLinks = std::make_unique<WorkerPool>(1);
}

std::string Service::metricsText() const
{
    return m_metrics.render(m_codes.drawn(), m_committer.batches());
}

Service::~Service()
{
    // A service already stopped by its owner is stopped a second time here, so stopping each part
    // must bear repetition.
    stop();
}

// Ends only the work that makes links. The log, the visit counter and the health worker go on
// until stop().
void Service::drain()
{
    // Lookups under way may still hand shortens to the committer.
    if (m_lookups)
        m_lookups->stop();
    m_ownLinks->stop();
    m_committer.stop();
}

// The order follows the work: lookups may submit to the committer, and the jobs of all pools may
// log or count a visit, so the log and the visit counter come last. The result is that of stopping
// the visit counter.
bool Service::stop()
{
    if (m_lookups)
        m_lookups->stop();
    if (m_healthChecks)
        m_healthChecks->stop();
    m_ownLinks->stop();
    m_committer.stop();
    m_log.stop();
    return m_visits.stop();
}

// The header is used only when the operator trusts a proxy and the peer is this very machine,
// since any other peer could write whatever address it likes there. A header that is missing or
// holds no address leaves the peer as the client. The result keys the failure limits, so it
// decides who is counted.
std::string clientAddressOf(const Request &request, const std::string &peer, bool trust_proxy)
{
    if (trust_proxy) {
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(peer, ec);
        const auto forwarded = request.find("X-Real-IP");
        if (!ec && address.is_loopback() && forwarded != request.end()) {
            const auto real = boost::asio::ip::make_address(std::string(forwarded->value()), ec);
            if (!ec)
                return real.to_string();
        }
    }
    return peer;
}

// Matches the fixed paths before the single-word test: "/healthz" would itself pass as a link name
// and be taken for a redirect. Each branch sets route, and allow where it differs, before it can
// fail, because the error reply and the log read them from the context.
void Service::handle(Request request, const std::string &client, Reply reply)
{
    auto ctx = std::make_shared<Context>();
    ctx->method = request.method();
    ctx->version = request.version();
    ctx->framing = framingOf(request);
    ctx->client = clientAddressOf(request, client, m_config.trust_proxy);
    ctx->reply = std::move(reply);
    const std::string_view target = request.target();

    if (target.size() > kMaxTarget)
        return answerError(ctx, errors::targetTooLong());
    // Kept in the context and parsed there: the routes read its query
    // through ctx->url without parsing it again.
    ctx->target = std::string(target);
    // The parsed view points into ctx->target and not into the request, which is gone by the time
    // an offloaded job runs.
    auto parsed = urls::parse_origin_form(ctx->target);
    if (!parsed)
        return answerError(ctx, errors::badRequest());
    ctx->url = *parsed;
    const std::string_view path = parsed->encoded_path();
    ctx->path = std::string(path);

    const bool get = ctx->method == http::verb::get;
    const bool head = ctx->method == http::verb::head;
    if (path == "/short_url/shorten.json") {
        ctx->route = "shorten";
        ctx->allow = "GET";
        if (!get)
            return answerError(ctx, errors::methodNotAllowed());
        return offload([this, ctx] { shorten(ctx); });
    }
    if (path == "/healthz") {
        ctx->route = "healthz";
        if (!get && !head)
            return answerError(ctx, errors::methodNotAllowed());
        if (m_healthChecks)
            return m_healthChecks->post([this, ctx] { health(ctx); });
        return offload([this, ctx] { health(ctx); });
    }
    // The prefix is 11 characters long, so "/api/links/abc" hands "abc" to linkInfo.
    if (path.starts_with("/api/links/")) {
        ctx->route = "link_info";
        ctx->allow = "GET";
        if (!get)
            return answerError(ctx, errors::methodNotAllowed());
        // ctx->path outlives the request the path points into.
        return offload([this, ctx] { linkInfo(ctx, std::string_view(ctx->path).substr(11)); });
    }
    if (const auto qr = qrRequestOf(path)) {
        ctx->route = "qr";
        if (!get && !head)
            return answerError(ctx, errors::methodNotAllowed());
        // The tag is copied out, since the request does not live on in the offloaded job.
        const auto tag = request.find(http::field::if_none_match);
        std::string seen = tag != request.end() ? std::string(tag->value()) : std::string();
        return offload([this, ctx, qr = *qr, seen = std::move(seen)] { qrCode(ctx, qr, seen); });
    }
    if (isSingleWord(path)) {
        ctx->route = "redirect";
        if (!get && !head)
            return answerError(ctx, errors::methodNotAllowed());
        // path points into ctx->target, which stays.
        ctx->request = std::move(request);
        return redirect(ctx, path.substr(1));
    }
    // An unknown path with another method gets 405, not 404.
    if (!get && !head)
        return answerError(ctx, errors::methodNotAllowed());
    answerError(ctx, errors::notFound());
}

// Answers a request that could not be read. There is no context to time, so it is counted with
// zero seconds, and the reply is returned to the caller instead of being sent through answer().
Response Service::reject(ReadFailure failure, const std::string &client)
{
    const char *route = "other";
    Response res
        = refusal(failure == ReadFailure::TooLarge ? errors::requestTooLarge() : errors::badRequest(), client,
            route, 0);
    m_metrics.request(route, res.result_int(), 0);
    return res;
}

// Counted as a refused connection and not as a request; the client is told to come back after one
// second.
Response Service::refuse(ConnectionRefusal why, const std::string &client)
{
    Response res = refusal(errors::tooManyConnections(), client, "refused", 1);
    m_metrics.connectionRefused(why == ConnectionRefusal::TooManyInAll ? "all" : "address");
    return res;
}

Response Service::refusal(
    const ApiError &error, const std::string &client, const char *route, int retry_after)
{
    // A context for the log alone: its method stays unknown and its path "-", as nothing was read
    // from the client.
    Context ctx;
    ctx.client = client;
    ctx.route = route;
    ctx.error = error.code;
    Response res = errorReply(error, 11, retry_after);
    finishRefusal(res);
    log(ctx, res);
    return res;
}

// Returns a key that may be used now, or nothing once the refusal has already been answered, so a
// caller must simply return on nothing. May throw when the store fails. The checks run from cheap
// to costly, and the store is reached only through the key cache, after both failure limits have
// passed.
std::optional<KeyRecord> Service::checkKey(
    const std::shared_ptr<Context> &ctx, std::string_view source, bool given)
{
    // A blocked client is refused whatever key it sends, and this refusal does not count as a
    // further failure.
    if (auto wait = m_failures.blocked(ctx->client)) {
        answerError(ctx, errors::tooManyKeyFailures(), *wait);
        return std::nullopt;
    }
    // A request with no key is not a guess, so no failure is recorded.
    if (!given || source.empty()) {
        answerError(ctx, errors::keyMissing());
        return std::nullopt;
    }
    // Text that is not shaped like a key leaves the digest empty. It then fails as an unknown key
    // without a lookup, but still counts as a wrong one.
    const std::string digest = isKeyShape(source) ? keyDigest(m_config.key_secret, source) : std::string();
    // Past the ceiling only a key this client proved before is tried; any
    // other counts as one more guess of the client's, untried.
    if (auto wait = m_failures.ceilingReached();
        wait && (digest.empty() || !m_failures.proven(ctx->client, digest))) {
        // Counting the untried guess keeps moving this client towards its own limit while the
        // ceiling holds.
        m_failures.recordFailure(ctx->client);
        answerError(ctx, errors::tooManyKeyFailuresInAll(), *wait);
        return std::nullopt;
    }
    std::optional<KeyRecord> key;
    if (!digest.empty())
        key = m_keys.find(m_store, digest);
    if (!key || key->revoked) {
        m_failures.recordFailure(ctx->client);
        answerError(ctx, key ? errors::keyRevoked() : errors::keyUnknown());
        return std::nullopt;
    }
    // Recorded before the rate check: a key over its rate is still a right one, and its client
    // keeps the proof.
    m_failures.recordSuccess(ctx->client, digest);
    const double rate = key->rate_per_second.value_or(m_config.rate_per_second);
    // The key's own burst comes first, then the configured one, then the rate. A key with rate 5
    // and no burst anywhere gets a burst of 5.
    const double burst = key->burst.value_or(m_config.burst > 0 ? m_config.burst : rate);
    if (auto wait = m_rates.take(key->id, rate, burst)) {
        // Retry-After takes whole seconds and errorReply leaves out a zero, so a wait of 0.2
        // seconds is told as 1.
        answerError(ctx, errors::rateExceeded(), std::max(1, int(std::ceil(*wait))));
        return std::nullopt;
    }
    return key;
}

// The key is checked before the URL, so a caller without a valid key learns nothing about its URL.
// After that the URL is normalised, its host checked against the blocks and the options read. A
// plain link goes to the committer, one with an alias or an end to shortenOwn.
void Service::shorten(const std::shared_ptr<Context> &ctx)
{
    // Found by name as if decoded; only the two values are decoded, and '+'
    // is a plus sign there, not a space: clients encode spaces as %20.
    const auto params = ctx->url.encoded_params();
    const auto source = params.find("source");
    const auto longUrl = params.find("url_long");
    const urls::encoding_opts plusIsPlus(false, false, false);
    std::optional<KeyRecord> key;
    try {
        key = checkKey(ctx, source != params.end() ? (*source).value.decode(plusIsPlus) : std::string(),
            source != params.end() && (*source).has_value);
    } catch (...) {
        return answerStoreFailure(ctx, std::current_exception());
    }
    if (!key)
        return;
    if (longUrl == params.end())
        return answerError(ctx, errors::urlMissing());
    std::string host;
    // The host is asked for only when there are blocks to hold it against.
    auto checked = normaliseLongUrl((*longUrl).value.decode(plusIsPlus), m_own, m_blocks ? &host : nullptr);
    if (auto *error = std::get_if<ApiError>(&checked))
        return answerError(ctx, *error);
    ctx->long_url = std::get<std::string>(std::move(checked));
    // Comes before the block check because it also refreshes m_blocks; the other way round, a host
    // blocked a moment ago could slip through.
    const bool current = catchUpWithChanges();
    if (m_blocks && m_blocks->blocked(host))
        return answerError(ctx, errors::hostBlocked());
    OwnLinkOptions own;
    if (auto error = ownLinkOptionsOf(params, plusIsPlus, own))
        return answerError(ctx, *error);
    // An alias or an end takes the link past the committer, to the worker for own links.
    if (own.any()) {
        const std::string hash = sha256(ctx->long_url);
        return shortenOwn(ctx,
            OwnLinkItem { key->id, ctx->long_url, hash, std::move(own.alias), own.expires, own.max_visits });
    }

    ShortenItem item { key->id, ctx->long_url, sha256(ctx->long_url) };
    // Taken before the commit: a link taken down meanwhile is not cached.
    const std::uint64_t forgets = current ? m_cache.forgets() : kNoChangesSeen;
    // The committer's thread only hands the result to the connection's own.
    m_committer.submit(std::move(item), [this, ctx, forgets](std::string code, std::exception_ptr error) {
        ctx->reply.post([this, ctx, code = std::move(code), forgets, error] {
            shortened(ctx, ctx->long_url, code, forgets, error);
        });
    });
}

void Service::shortened(const std::shared_ptr<Context> &ctx, const std::string &normalised,
    const std::string &code, std::uint64_t forgets, const std::exception_ptr &error)
{
    if (error)
        return answerShortenFailure(ctx, error);
    // Offered to the cache before the answer goes out, so a client that follows its new link at
    // once can be served without the store.
    m_cache.insert(code, normalised, forgets);
    answerShortened(ctx, code, normalised);
}

void Service::answerShortened(
    const std::shared_ptr<Context> &ctx, const std::string &code, const std::string &long_url)
{
    // The reply's one fixed shape, its two strings escaped as JSON.
    std::string body = R"({"url_short":)";
    body += json::serialize(json::string_view(m_config.public_url + "/" + code));
    body += R"(,"url_long":)";
    body += json::serialize(json::string_view(long_url));
    body += '}';
    answer(ctx, jsonReply(http::status::ok, ctx->version, std::move(body)));
}

// A link taken down is a plain refusal and does not count as a store error; every other failure is
// passed on as it came.
void Service::answerShortenFailure(const std::shared_ptr<Context> &ctx, const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const LinkTakenDown &) {
        return answerError(ctx, errors::linkTakenDown());
    } catch (...) {
    }
    answerStoreFailure(ctx, error);
}

// Without a pool the job has already run, and usually answered, when this returns, so callers do
// nothing with the context afterwards.
void Service::offload(std::function<void()> job)
{
    if (m_lookups)
        m_lookups->post(std::move(job));
    else
        job();
}

// Brings the link cache, the blocks and the known visit limits up to the store's change version.
// True means that what is kept may be used for this request; false means that the version could
// not be read and the store itself must be asked.
bool Service::catchUpWithChanges()
{
    std::uint64_t version = kNoChangesSeen;
    try {
        version = m_store.changesVersion();
    } catch (const std::exception &) {
        // Not known whether anything changed: nothing kept is trusted.
    }
    // The common case takes no lock. The acquire pairs with the release below, so a thread that
    // sees the version also sees the emptied cache.
    if (version != kNoChangesSeen && m_changesSeen.load(std::memory_order_acquire) == version)
        return true;
    // Emptied before the version is published: a request that finds the new
    // version finds the cache without what the change took down.
    std::lock_guard lock(m_changesMutex);
    // Checked again under the lock: if two requests both find version 8 where 7 was seen, the
    // first empties the cache and publishes 8, and the second then has nothing to do. A failed
    // read publishes kNoChangesSeen, so the next version that can be read empties everything once
    // more.
    if (version == kNoChangesSeen || m_changesSeen.load() != version) {
        m_cache.clear();
        if (m_blocks)
            m_blocks->refresh();
        m_visits.forgetLimits();
        m_changesSeen.store(version, std::memory_order_release);
    }
    return version != kNoChangesSeen;
}

// Tries the cheapest source first: the link cache, then the links with an end that the visit
// counter already knows, then the store on a worker. When the change version is unknown, the first
// two are passed over.
void Service::redirect(const std::shared_ptr<Context> &ctx, std::string_view code)
{
    if (!isLinkName(code))
        return answerRedirect(ctx, code, std::nullopt);
    const bool current = catchUpWithChanges();
    if (auto target = current ? m_cache.find(code) : std::nullopt) {
        m_metrics.cacheHit();
        return answerRedirect(ctx, code, target);
    }
    if (current && answerKnownEnding(ctx, code))
        return;
    // Taken before the store is read: a link taken down meanwhile is not cached.
    const std::uint64_t forgets = current ? m_cache.forgets() : kNoChangesSeen;
    offload([this, ctx, code = std::string(code), forgets] {
        std::optional<std::string> target;
        try {
            target = m_store.resolve(code);
        } catch (...) {
            return answerStoreFailure(ctx, std::current_exception());
        }
        // Only what resolve() returns is cached, since a cache hit is answered without looking at
        // an end or a limit on visits. Other codes go to redirectEnding, which checks both.
        if (target)
            m_cache.insert(code, *target, forgets);
        else
            return redirectEnding(ctx, code);
        answerRedirect(ctx, code, target);
    });
}

void Service::answerRedirect(
    const std::shared_ptr<Context> &ctx, std::string_view code, const std::optional<std::string> &target)
{
    if (!target)
        return answerNoLink(ctx, code);
    // Counted here, once; paths that counted while admitting the visit call answerCountedRedirect
    // directly.
    m_visits.count(code, seenOf(*ctx));
    answerCountedRedirect(ctx, *target);
}

// Only redirect keeps its request in the context, so the fields are there for that route alone. A
// field sent twice leaves its last value.
VisitSeen Service::seenOf(const Context &ctx)
{
    // One walk over the few fields, comparing their enums: cheaper than two
    // lookups by name.
    VisitSeen seen { {}, {}, ctx.client };
    for (const auto &field : ctx.request) {
        if (field.name() == http::field::referer)
            seen.referer = std::string_view(field.value());
        else if (field.name() == http::field::user_agent)
            seen.user_agent = std::string_view(field.value());
    }
    return seen;
}

void Service::answerCountedRedirect(const std::shared_ptr<Context> &ctx, const std::string &target)
{
    m_metrics.redirect();
    // The stored URL passed the checks (no spaces or control characters), so it
    // cannot break out of its header.
    Response res
        = redirectReply(http::int_to_status(unsigned(m_config.redirect_status)), ctx->version, target);
    // Browsers must ask again at each visit: a redirect kept by one would go uncounted and would
    // still work after the link was disabled.
    res.set(http::field::cache_control, "private, no-store, max-age=0");
    answer(ctx, std::move(res));
}

// Only the admin store can tell a disabled link (410) from one that does not exist (404); without
// it both get 404. The pages do not pass through answerError, so the error code for the log is set
// by hand.
void Service::answerNoLink(const std::shared_ptr<Context> &ctx, std::string_view code)
{
    if (m_config.admin_store) {
        std::optional<LinkState> state;
        try {
            state = m_config.admin_store->linkState(code);
        } catch (...) {
            return answerStoreFailure(ctx, std::current_exception());
        }
        if (state == LinkState::Disabled) {
            ctx->error = errors::linkDisabled().code;
            return answer(ctx, linkDisabledPage(ctx->version));
        }
    }
    ctx->error = errors::notFound().code;
    answer(ctx, linkNotFoundPage(ctx->version));
}

void Service::linkInfo(const std::shared_ptr<Context> &ctx, std::string_view code)
{
    const urls::url_view &url = ctx->url;
    const auto params = url.params(urls::encoding_opts(false, false, false));
    const auto source = params.find("source");
    std::optional<Link> link;
    try {
        auto key
            = checkKey(ctx, source != params.end() ? std::string_view((*source).value) : std::string_view(),
                source != params.end() && (*source).has_value);
        if (!key)
            return;
        // A name no link can have skips the store and gets the same answer as a link not found.
        if (isLinkName(code))
            link = m_store.link(key->id, code);
    } catch (...) {
        return answerStoreFailure(ctx, std::current_exception());
    }
    if (!link)
        return answerError(ctx, errors::linkNotFound());
    // Visits counted but not yet written are added to the stored ones: 40 stored and 3 pending
    // show as 43.
    const VisitDelta pending = m_visits.pending(link->code);
    json::object body;
    body["code"] = link->code;
    body["url_short"] = m_config.public_url + "/" + link->code;
    body["url_long"] = link->long_url;
    body["created"] = isoTime(link->created);
    body["visits"] = link->visits + pending.count;
    std::optional<std::int64_t> last = link->last_visit;
    // A link not visited before has no stored time; 0 stands in for it, so the pending time wins.
    if (pending.count > 0)
        last = std::max(last.value_or(0), pending.last_visit);
    if (last)
        body["last_visit"] = isoTime(*last);
    else
        body["last_visit"] = nullptr;
    answer(ctx, jsonReply(http::status::ok, ctx->version, json::serialize(body)));
}

void Service::health(const std::shared_ptr<Context> &ctx)
{
    bool healthy = false;
    try {
        healthy = m_store.healthy();
    } catch (...) {
        return answerStoreFailure(ctx, std::current_exception());
    }
    // An unhealthy store and one that throws both count as store errors, but only this branch
    // needs to count it, as answerStoreFailure does so itself.
    if (!healthy) {
        m_metrics.storeError();
        return answerError(ctx, errors::storeUnavailable(), kStoreRetryAfterSeconds);
    }
    answer(ctx, jsonReply(http::status::ok, ctx->version, R"({"status":"ok"})"));
}

void Service::answerError(const std::shared_ptr<Context> &ctx, const ApiError &error, int retry_after)
{
    ctx->error = error.code;
    Response res = errorReply(error, ctx->version, retry_after);
    // A 405 must name the methods the path takes, which handle() has put in the context for the
    // route.
    if (error.status == 405)
        res.set(http::field::allow, ctx->allow);
    answer(ctx, std::move(res));
}

// Needs a real exception, as rethrowing a null pointer is undefined. Only StoreUnavailable tells
// the client to retry; anything else is a plain internal error. The message goes to the log and
// not into the reply.
void Service::answerStoreFailure(const std::shared_ptr<Context> &ctx, std::exception_ptr failure)
{
    m_metrics.storeError();
    try {
        std::rethrow_exception(failure);
    } catch (const StoreUnavailable &e) {
        logStoreFailure(ctx->route, e.what());
        return answerError(ctx, errors::storeUnavailable(), kStoreRetryAfterSeconds);
    } catch (const std::exception &e) {
        logStoreFailure(ctx->route, e.what());
    } catch (...) {
        logStoreFailure(ctx->route, "a failure that says nothing of itself");
    }
    answerError(ctx, errors::internal());
}

void Service::logStoreFailure(std::string_view route, std::string_view message) const
{
    if (!m_config.error_log)
        return;
    // The store's own words: no message of ours or of the engines quotes a
    // key or a URL. Quotes and control characters are kept out of the line.
    std::string text;
    // Cut to 300 bytes, with quotes and control characters turned into an apostrophe, so that one
    // failure stays one line and its quoted field ends where it should.
    for (const char c : message.substr(0, 300))
        text.push_back(c == '"' || static_cast<unsigned char>(c) < 0x20 ? '\'' : c);
    // A string_view need not end in a zero, so the route is printed with its length.
    std::fprintf(m_config.error_log, "event=store_failed route=%.*s error=\"%s\"\n", int(route.size()),
        route.data(), text.c_str());
}

// To be called once for each context. The reply gets its framing first, so the log sees it as
// sent, and both the metrics and the log read it before it is moved into the reply callback.
void Service::answer(const std::shared_ptr<Context> &ctx, Response res)
{
    finishReply(res, ctx->framing);
    const double seconds = std::chrono::duration<double>(Clock::now() - ctx->start).count();
    m_metrics.request(ctx->route, res.result_int(), seconds);
    log(*ctx, res);
    ctx->reply(std::move(res));
}

void Service::log(const Context &ctx, const Response &res)
{
    if (!m_log.enabled())
        return;
    const boost::beast::string_view method
        = ctx.method == http::verb::unknown ? boost::beast::string_view("-") : http::to_string(ctx.method);
    m_log.write(AccessLogEntry { ctx.client, std::string_view(method.data(), method.size()), ctx.route,
        ctx.path, res.result_int(), ctx.error, res.body().size(), Clock::now() - ctx.start });
}

// True when the request has been answered, false when the counter does not know the link and the
// store must be asked. countWithin both decides and counts, so an admitted visit goes straight to
// answerCountedRedirect; answerRedirect would count it twice.
bool Service::answerKnownEnding(const std::shared_ptr<Context> &ctx, std::string_view code)
{
    const VisitCounter::Admitted known = m_visits.countWithin(code, secondsNow(), seenOf(*ctx));
    if (known.admission == VisitCounter::Admission::Unknown)
        return false;
    if (known.admission == VisitCounter::Admission::Ended) {
        ctx->error = errors::linkEnded().code;
        answer(ctx, linkEndedPage(ctx->version));
    } else {
        answerCountedRedirect(ctx, known.long_url);
    }
    return true;
}

void Service::redirectEnding(const std::shared_ptr<Context> &ctx, std::string_view code)
{
    // Three reads at most: one overlaps a write of the visits about once in
    // hundreds of tries, two in a row hardly ever; the last holds the writes
    // off, so that no visit past a link's most is let through.
    constexpr int kReads = 3;
    for (int read = 1; read <= kReads; ++read) {
        std::unique_lock<std::mutex> writesHeld;
        // Taken before the mark and the read below, and held to the end of this round, so that no
        // write can fall between them and the admission.
        if (read == kReads)
            writesHeld = m_visits.holdWrites();
        std::optional<EndingLink> link;
        // The mark comes before the read of the link: taken after it, a write that happened in
        // between would go unnoticed by admit().
        const std::uint64_t mark = m_visits.writesMark();
        try {
            link = m_store.endingLink(code);
        } catch (...) {
            return answerStoreFailure(ctx, std::current_exception());
        }
        if (!link)
            return answerNoLink(ctx, code);
        switch (m_visits.admit(code, *link, secondsNow(), mark, seenOf(*ctx))) {
        case VisitCounter::Admission::Counted:
            return answerCountedRedirect(ctx, link->long_url);
        case VisitCounter::Admission::Ended:
            ctx->error = errors::linkEnded().code;
            return answer(ctx, linkEndedPage(ctx->version));
        // The counter could not decide from this read, so the link is read afresh with a new mark.
        case VisitCounter::Admission::Unknown:
            break;
        }
    }
}

void Service::shortenOwn(const std::shared_ptr<Context> &ctx, OwnLinkItem item)
{
    // Stored on the worker, then handed back through reply.post, as the committer's results are. A
    // failure travels along as an exception_ptr, because a throw on the worker would not reach the
    // request.
    m_ownLinks->post([this, ctx, item = std::move(item)] {
        OwnLinkResult result;
        std::exception_ptr error;
        try {
            result = m_store.addOwnLink(item, m_codes);
        } catch (...) {
            error = std::current_exception();
        }
        ctx->reply.post(
            [this, ctx, url = item.long_url, result, error] { ownLinkMade(ctx, url, result, error); });
    });
}

// A taken alias is an ordinary outcome and not a store failure. Nothing is cached here, as the
// link may have an end that a cache hit would not check.
void Service::ownLinkMade(const std::shared_ptr<Context> &ctx, const std::string &long_url,
    const OwnLinkResult &result, const std::exception_ptr &error)
{
    if (error)
        return answerShortenFailure(ctx, error);
    if (result.outcome == OwnLinkOutcome::AliasTaken)
        return answerError(ctx, errors::aliasTaken());
    answerShortened(ctx, result.code, long_url);
}

// For "/abc/qr.png" the ending is 7 of 11 characters, which leaves "/abc" to pass as a single word
// and gives the code "abc". A code with another slash in it is not matched.
std::optional<Service::QrRequest> Service::qrRequestOf(std::string_view path)
{
    for (const bool png : { false, true }) {
        const std::string_view end = png ? "/qr.png" : "/qr.svg";
        if (path.size() > end.size() && path.ends_with(end)
            && isSingleWord(path.substr(0, path.size() - end.size())))
            return QrRequest { std::string(path.substr(1, path.size() - 1 - end.size())), png };
    }
    return std::nullopt;
}

// Finds the link as a redirect would, from the cache or the store, but counts no visit and puts
// nothing into the cache.
void Service::qrCode(const std::shared_ptr<Context> &ctx, const QrRequest &qr, const std::string &seen_tag)
{
    std::optional<std::string> target;
    if (isLinkName(qr.code)) {
        const bool current = catchUpWithChanges();
        target = current ? m_cache.find(qr.code) : std::nullopt;
        try {
            if (!target)
                target = m_store.resolve(qr.code);
            if (!target) {
                // A link with an end draws while it lasts (the picture counts no visit).
                if (const auto ending = m_store.endingLink(qr.code)) {
                    // An end equal to the present second has passed. Visits not yet written count
                    // too: 8 stored and 2 pending end a link made for 10.
                    const bool ended = (ending->expires && *ending->expires <= secondsNow())
                        || (ending->max_visits
                            && ending->visits + m_visits.pending(qr.code).count >= *ending->max_visits);
                    if (ended) {
                        ctx->error = errors::linkEnded().code;
                        return answer(ctx, linkEndedPage(ctx->version));
                    }
                    target = ending->long_url;
                }
            }
        } catch (...) {
            return answerStoreFailure(ctx, std::current_exception());
        }
    }
    if (!target)
        return answerNoLink(ctx, qr.code);
    // The picture depends on the short URL alone, which never changes.
    const std::string shortUrl = m_config.public_url + "/" + qr.code;
    std::string tag = qr.png ? "\"png-" : "\"svg-";
    // Twelve bytes of the digest become 24 hex digits, a byte of 0xa7 giving "a7". The prefix
    // keeps the tags of the two formats apart.
    for (const unsigned char byte : sha256(shortUrl).substr(0, 12)) {
        tag += "0123456789abcdef"[byte >> 4];
        tag += "0123456789abcdef"[byte & 15];
    }
    tag += '"';
    Response res;
    // The client already holds this picture, so none is drawn. The header is compared whole: a
    // list of several tags does not match and gets the full picture.
    if (seen_tag == tag || seen_tag == "*") {
        res = Response { http::status::not_modified, ctx->version };
    } else {
        try {
            const QrModules modules = qrModules(shortUrl);
            res = qr.png
                ? bodyReply(http::status::ok, ctx->version, "image/png", qrPng(modules), Caching::Unsaid)
                : bodyReply(http::status::ok, ctx->version, "image/svg+xml", qrSvg(modules), Caching::Unsaid);
        } catch (const std::exception &e) {
            // A drawing failure, such as a short URL too long for a QR code, is logged but not
            // counted as a store error.
            logStoreFailure(ctx->route, e.what());
            return answerError(ctx, errors::internal());
        }
    }
    // Set on the 304 as well as on the picture, so that a copy the client already holds is renewed
    // for another day.
    res.set(http::field::etag, tag);
    // A day: a link taken down meanwhile still answers 410 at its short URL.
    res.set(http::field::cache_control, "public, max-age=86400");
    answer(ctx, std::move(res));
}

} // namespace vessaro::server
