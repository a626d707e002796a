/*
 * Answers the admin site's HTTP requests. Each request is run as a task on a thread pool, where
 * one function checks it, parses it into an AdminCall and hands that to the session or page code;
 * the reply then gets the shared headers and goes out through the caller's callback. The order of
 * the checks matters: the Host test comes first, metrics and sign-in are reachable without a
 * session, and everything after the admission step needs one. Requests that could not be read and
 * refused connections are answered directly, without the pool.
 */
#include "admin/admin_service.h"

#include "admin/html.h"
#include "api/codes.h"
#include "http/reply.h"

#include <boost/url/parse.hpp>

#include <cstdio>

namespace vessaro::server {

namespace urls = boost::urls;

namespace {

// Every admin reply's own headers, after the route's: nothing here is kept by
// a cache, sniffed, framed by another site, or sends the referrer away.
constexpr Header kAdminHeaders[] = {
    { "Cache-Control", "no-store" },
    { "X-Content-Type-Options", "nosniff" },
    { "Referrer-Policy", "no-referrer" },
    { "X-Frame-Options", "DENY" },
    { "Content-Security-Policy",
        "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; form-action 'self'; "
        "frame-ancestors 'none'" },
};

// Parses a query string or a posted form body by putting it behind "/?" and letting the URL parser
// split and decode it: "q=a+b" gives q = "a b". Text the parser won't take yields an empty map,
// not a partial one. The last of a repeated key wins, so "a=1&a=2" gives a = "2".
std::map<std::string, std::string> fieldsOf(std::string_view query)
{
    std::map<std::string, std::string> fields;
    const std::string target = "/?" + std::string(query);
    const auto parsed = urls::parse_origin_form(target);
    if (!parsed)
        return fields;
    // Forms encode a space as '+'.
    for (const auto &param : parsed->params(urls::encoding_opts(true, false, false)))
        fields[param.key] = param.value;
    return fields;
}

} // namespace

// The parameter config is moved from first, so the later initialisers read m_config. Members are
// initialised in declaration order, so m_config must stay declared ahead of them.
AdminService::AdminService(AdminStore &admin, Store &store, Service &service, AdminConfig config)
    : m_service(service)
    , m_config(std::move(config))
    , m_sessions(admin, m_config)
    , m_pages(admin, store, service, m_config.key_secret)
    , m_pool(m_config.threads)
{
}

AdminService::~AdminService()
{
    // Tasks hold a bare this, so the pool is stopped before the members go. It may have been
    // stopped already by an earlier call.
    stop();
}

void AdminService::stop()
{
    m_pool.stop();
}

void AdminService::handle(Request request, const std::string &client, Reply reply)
{
    // The task owns the request, as route's AdminCall only refers to it. The callback runs on a
    // pool thread.
    m_pool.post([this, request = std::move(request), client, reply = std::move(reply)]() {
        Response res;
        try {
            res = route(request, client);
        } catch (const StoreUnavailable &) {
            res = textReply(http::status::service_unavailable, request.version(),
                "The database is unavailable; try again in a moment.\n", Caching::Unsaid);
            res.set(http::field::retry_after, "2");
        } catch (const std::exception &e) {
            // The detail goes to stderr only; the client gets a fixed text.
            std::fprintf(stderr, "event=admin_failed error=\"%s\"\n", e.what());
            res = textReply(http::status::internal_server_error, request.version(),
                "The admin page failed on this request.\n", Caching::Unsaid);
        }
        // Done after the catches, so error replies carry these headers too.
        finishReply(res, framingOf(request), kAdminHeaders);
        reply(std::move(res));
    });
}

Response AdminService::reject(ReadFailure failure, const std::string &)
{
    // No parsed request is at hand to give a version, so 11, HTTP/1.1, is assumed.
    Response res = textReply(
        failure == ReadFailure::TooLarge ? http::status::payload_too_large : http::status::bad_request, 11,
        "The request could not be read.\n", Caching::Unsaid);
    finishRefusal(res);
    return res;
}

Response AdminService::refuse(ConnectionRefusal, const std::string &)
{
    Response res = textReply(http::status::service_unavailable, 11,
        "Too many connections; try again in a moment.\n", Caching::Unsaid);
    res.set(http::field::retry_after, "1");
    finishRefusal(res);
    return res;
}

Response AdminService::route(const Request &request, const std::string &client)
{
    // A page elsewhere whose name was made to resolve here gets nothing, not even /metrics.
    if (const auto host = request.find(http::field::host);
        host == request.end() || !isOwnHost(host->value(), m_config.listen_address, m_config.host_names))
        return Response { http::status::misdirected_request, request.version() };
    AdminCall call { request, client };
    call.address = clientAddressOf(request, client, m_config.trust_proxy);
    // Set before the first page() call, so that error pages are in the reader's language too;
    // without the header it is Chinese.
    if (const auto lang = request.find(http::field::accept_language); lang != request.end())
        call.english = admin::prefersEnglish(lang->value());
    const auto target = urls::parse_origin_form(request.target());
    if (!target)
        return page(call, http::status::bad_request, call.t("无法理解的请求", "Bad request"), "");
    call.path = std::string(target->path());
    // The path is compared decoded, but the query is passed still encoded: a "%26" inside a value
    // must not split it.
    call.query = fieldsOf(target->encoded_query());
    call.cookies = cookiesOf(request);
    const bool post = request.method() == http::verb::post;
    const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
    if (!post && !get) {
        Response res { http::status::method_not_allowed, request.version() };
        res.set(http::field::allow, "GET, HEAD, POST");
        return res;
    }
    if (post) {
        const auto type = request.find(http::field::content_type);
        // A prefix test, so that a "; charset=UTF-8" after the type is accepted.
        if (type == request.end() || !type->value().starts_with("application/x-www-form-urlencoded"))
            return page(call, http::status::unsupported_media_type, "415", "");
        call.form = fieldsOf(request.body());
    }

    if (call.path == "/metrics" && get) {
        return bodyReply(http::status::ok, request.version(), "text/plain; version=0.0.4; charset=utf-8",
            m_service.metricsText(), Caching::Unsaid);
    }
    if (call.path == "/login")
        return m_sessions.signIn(call);

    // A returned reply means the call was not admitted; any new route that needs a session belongs
    // below this.
    if (auto refused = m_sessions.admit(call))
        return std::move(*refused);
    if (call.path == "/logout" && post)
        return m_sessions.signOut(call);
    if (call.path == "/" && get)
        return m_pages.dashboard(call);
    if (call.path == "/links" && get)
        return m_pages.linkList(call);
    if (call.path == "/links.csv" && get)
        return m_pages.linkCsv(call);
    if (call.path == "/links" && post)
        return m_pages.addLink(call);
    if (call.path.starts_with("/links/")) {
        // "/links/abc/delete" leaves "abc/delete", slash = 3: code "abc", action "delete". With no
        // slash, substr(0, npos) is the whole rest.
        const std::string rest = call.path.substr(7);
        const auto slash = rest.find('/');
        // Only what could be a code reaches the store and the log.
        if (!isLinkName(rest.substr(0, slash)))
            return page(call, http::status::not_found, call.t("没有这个链接", "No such link"), "");
        if (slash == std::string::npos && get)
            return m_pages.linkPage(call, rest);
        // A GET without a slash has returned above, so slash is a real position here.
        if (get && (rest.substr(slash + 1) == "qr.svg" || rest.substr(slash + 1) == "qr.png"))
            return m_pages.qrImage(call, rest.substr(0, slash), rest.ends_with(".png"));
        if (slash != std::string::npos && post)
            return m_pages.linkAction(call, rest.substr(0, slash), rest.substr(slash + 1));
    }
    // GET and POST both come here; call.form is filled only for a POST.
    if (call.path == "/blocks")
        return m_pages.blocks(call);
    if (call.path == "/keys")
        return m_pages.keys(call);
    if (call.path == "/audit" && get)
        return m_pages.auditLog(call);
    if (call.path.starts_with("/keys/") && post) {
        // "/keys/7/revoke" gives id "7" and action "revoke"; neither is checked here.
        const std::string rest = call.path.substr(6);
        const auto slash = rest.find('/');
        if (slash != std::string::npos)
            return m_pages.keyAction(call, rest.substr(0, slash), rest.substr(slash + 1));
    }
    // A known path with the wrong method, such as POST /audit, also ends here as 404.
    return page(call, http::status::not_found, call.t("没有这个页面", "No such page"), "");
}

} // namespace vessaro::server
