#include "admin/admin_service.h"

#include "admin/html.h"
#include "api/codes.h"
#include "api/keys.h"
#include "api/numbers.h"
#include "api/url_check.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

namespace vessaro::server {

namespace urls = boost::urls;
using admin::escape;

namespace {

constexpr const char *kSessionCookie = "vessaro_session";
constexpr const char *kSignInCookie = "vessaro_signin";
constexpr const char *kDeviceCookie = "vessaro_device";
constexpr std::int64_t kDeviceLifetimeSeconds = 365 * 86400;
constexpr int kChartDays = 30;

std::int64_t now()
{
    return std::int64_t(std::time(nullptr));
}

std::string randomToken()
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no random bytes");
    static const char *hex = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

bool sameSecret(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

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

std::map<std::string, std::string> cookiesOf(const Request &request)
{
    std::map<std::string, std::string> cookies;
    for (const auto &field : request) {
        if (field.name() != http::field::cookie)
            continue;
        std::string_view rest = field.value();
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            std::string_view item = rest.substr(0, semi);
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            while (!item.empty() && item.front() == ' ')
                item.remove_prefix(1);
            const auto eq = item.find('=');
            if (eq != std::string_view::npos)
                cookies.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
        }
    }
    return cookies;
}

std::optional<std::int64_t> positiveNumber(std::string_view text)
{
    return parseNumber<std::int64_t>(text, 1);
}

std::string percentEncoded(std::string_view text)
{
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

constexpr const char *kStyle = R"css(
body{font-family:"Noto Sans CJK SC","Noto Sans",sans-serif;margin:0;color:#1d2733;background:#f4f6f8}
header{background:#1f3b5a;color:#fff;padding:.6em 1.2em;display:flex;gap:1.4em;align-items:center}
header a{color:#fff;text-decoration:none}header b{margin-right:1em}
header form{margin-left:auto}main{padding:1em 1.6em}
table{border-collapse:collapse;background:#fff;width:100%}
td,th{border-bottom:1px solid #dde3ea;padding:.35em .6em;text-align:left;vertical-align:top;font-size:.92em}
th{background:#e9eef3}td.url{max-width:32em;overflow-wrap:anywhere}
.num{text-align:right}.state1{color:#a35c00}.state2{color:#a11}
.cards{display:flex;gap:1em;margin-bottom:1em}.card{background:#fff;padding:.8em 1.2em;border-radius:4px}
.card b{display:block;font-size:1.6em}form.inline{display:inline}
input,button{font:inherit;padding:.25em .5em}.note{background:#fff6d6;padding:.6em;border:1px solid #e6d27a}
.error{background:#fde2e2;padding:.6em;border:1px solid #e59b9b}.chart{background:#fff}
)css";

} // namespace

bool isOwnHost(
    std::string_view host, const std::string &listen_address, const std::vector<std::string> &names)
{
    std::string_view name = host;
    std::optional<std::string_view> port;
    const bool bracketed = host.starts_with('[');
    if (bracketed) {
        const auto close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            port = rest.substr(1);
        }
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    if (port
        && (port->empty() || port->size() > 5
            || port->find_first_not_of("0123456789") != std::string_view::npos))
        return false;
    std::string lower(name);
    for (char &c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower.empty())
        return false;
    if (!bracketed && (lower == "localhost" || std::find(names.begin(), names.end(), lower) != names.end()))
        return true;
    boost::system::error_code ec;
    const boost::asio::ip::address address = bracketed
        ? boost::asio::ip::address(boost::asio::ip::make_address_v6(lower, ec))
        : boost::asio::ip::address(boost::asio::ip::make_address_v4(lower, ec));
    if (ec)
        return false;
    if (address.is_loopback())
        return true;
    const auto listening = boost::asio::ip::make_address(listen_address, ec);
    return !ec && (listening.is_unspecified() || listening == address);
}

// One request as the pages see it.
struct AdminService::Call
{
    Call(const Request &r, std::string c)
        : request(r)
        , client(std::move(c))
    {
    }
    const Request &request;
    std::string client;
    bool english = false;
    std::string path;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> form;
    std::map<std::string, std::string> cookies;
    std::optional<AdminSession> session;
    std::string session_digest;

    const char *t(const char *zh, const char *en) const { return english ? en : zh; }
    std::string csrfField() const
    {
        return "<input type=\"hidden\" name=\"csrf\" value=\"" + escape(session ? session->csrf : "") + "\">";
    }
};

namespace {

Response page(
    const AdminService::Call &call, http::status status, const std::string &title, const std::string &body)
{
    std::string html = std::string("<!DOCTYPE html>\n<html lang=\"") + (call.english ? "en" : "zh-CN")
        + "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\"><title>"
        + escape(title) + " · Vessaro</title><style>" + kStyle + "</style></head><body>";
    if (call.session) {
        html += std::string("<header><b>Vessaro</b><a href=\"/\">") + call.t("概览", "Overview")
            + "</a><a href=\"/links\">" + call.t("链接", "Links") + "</a><a href=\"/blocks\">"
            + call.t("封禁的主机", "Blocked hosts") + "</a><a href=\"/keys\">" + call.t("密钥", "Keys")
            + "</a><form method=\"post\" action=\"/logout\">" + call.csrfField() + "<button id=\"sign-out\">"
            + call.t("退出", "Sign out") + "</button></form></header>";
    }
    html += "<main><h1>" + escape(title) + "</h1>" + body + "</main></body></html>\n";
    Response res { status, call.request.version() };
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = std::move(html);
    return res;
}

Response redirectTo(const AdminService::Call &call, const std::string &location)
{
    Response res { http::status::see_other, call.request.version() };
    res.set(http::field::location, location);
    return res;
}

const char *stateName(const AdminService::Call &call, LinkState state)
{
    switch (state) {
    case LinkState::Disabled:
        return call.t("已停用", "disabled");
    case LinkState::Deleted:
        return call.t("已删除", "deleted");
    default:
        return call.t("有效", "active");
    }
}

} // namespace

AdminService::AdminService(AdminStore &admin, Store &store, Service &service, AdminConfig config)
    : m_admin(admin)
    , m_store(store)
    , m_service(service)
    , m_config(config)
    , m_failures(KeyFailureLimiter::Limits {
          config.key_failures_per_minute, config.key_failures_per_minute_total, std::chrono::seconds(60) })
    , m_deviceFailures(
          KeyFailureLimiter::Limits { config.key_failures_per_minute, 0, std::chrono::seconds(60), 10000 })
    , m_pool(config.threads)
{
}

AdminService::~AdminService()
{
    stop();
}

void AdminService::stop()
{
    m_pool.stop();
}

void AdminService::handle(Request request, const std::string &client, Reply reply)
{
    m_pool.post([this, request = std::move(request), client, reply = std::move(reply)]() {
        Response res;
        try {
            res = route(request, client);
        } catch (const StoreUnavailable &) {
            res = Response { http::status::service_unavailable, request.version() };
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.set(http::field::retry_after, "2");
            res.body() = "The database is unavailable; try again in a moment.\n";
        } catch (const std::exception &e) {
            std::fprintf(stderr, "event=admin_failed error=\"%s\"\n", e.what());
            res = Response { http::status::internal_server_error, request.version() };
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = "The admin page failed on this request.\n";
        }
        res.set(http::field::server, "vessaro-server");
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Referrer-Policy", "no-referrer");
        res.set("X-Frame-Options", "DENY");
        res.set("Content-Security-Policy",
            "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; form-action 'self'; "
            "frame-ancestors 'none'");
        res.keep_alive(request.keep_alive());
        if (request.method() == http::verb::head) {
            const auto length = res.body().size();
            res.body().clear();
            res.content_length(length);
        } else {
            res.prepare_payload();
        }
        reply(std::move(res));
    });
}

Response AdminService::reject(ReadFailure failure, const std::string &)
{
    Response res {
        failure == ReadFailure::TooLarge ? http::status::payload_too_large : http::status::bad_request, 11
    };
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "The request could not be read.\n";
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

Response AdminService::refuse(ConnectionRefusal, const std::string &)
{
    Response res { http::status::service_unavailable, 11 };
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::retry_after, "1");
    res.body() = "Too many connections; try again in a moment.\n";
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

Response AdminService::route(const Request &request, const std::string &client)
{
    // A page elsewhere whose name was made to resolve here gets nothing, not even /metrics.
    if (const auto host = request.find(http::field::host);
        host == request.end() || !isOwnHost(host->value(), m_config.listen_address, m_config.host_names))
        return Response { http::status::misdirected_request, request.version() };
    Call call { request, client };
    if (const auto lang = request.find(http::field::accept_language); lang != request.end())
        call.english = admin::prefersEnglish(lang->value());
    const auto target = urls::parse_origin_form(request.target());
    if (!target)
        return page(call, http::status::bad_request, call.t("无法理解的请求", "Bad request"), "");
    call.path = std::string(target->path());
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
        if (type == request.end() || !type->value().starts_with("application/x-www-form-urlencoded"))
            return page(call, http::status::unsupported_media_type, "415", "");
        call.form = fieldsOf(request.body());
    }

    if (call.path == "/metrics" && get) {
        Response res { http::status::ok, request.version() };
        res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        res.body() = m_service.metricsText();
        return res;
    }
    if (call.path == "/login")
        return signIn(call);

    if (const auto cookie = call.cookies.find(kSessionCookie); cookie != call.cookies.end()) {
        call.session_digest = keyDigest(m_config.key_secret, cookie->second);
        call.session = m_admin.findSession(call.session_digest, now());
    }
    if (!call.session) {
        if (post)
            return page(call, http::status::forbidden, call.t("请先登录", "Please sign in"),
                "<p><a href=\"/login\">" + std::string(call.t("登录", "Sign in")) + "</a></p>");
        return redirectTo(call, "/login");
    }
    // Every form carries the session's token: a page of another site cannot post here.
    if (post && !sameSecret(call.form["csrf"], call.session->csrf))
        return page(call, http::status::forbidden, call.t("表单已失效", "This form has expired"),
            std::string("<p class=\"error\">")
                + call.t("表单缺少有效的令牌，请重新打开页面再试。",
                    "The form did not carry a valid token; open the page again and retry.")
                + "</p>");

    if (call.path == "/logout" && post) {
        m_admin.deleteSession(call.session_digest);
        Response res = redirectTo(call, "/login");
        res.set(http::field::set_cookie,
            std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"
                + (m_config.secure_cookies ? "; Secure" : ""));
        return res;
    }
    if (call.path == "/" && get)
        return dashboard(call);
    if (call.path == "/links" && get)
        return linkList(call);
    if (call.path.starts_with("/links/")) {
        const std::string rest = call.path.substr(7);
        const auto slash = rest.find('/');
        // Only what could be a code reaches the store and the log.
        if (!isCodeShape(rest.substr(0, slash)))
            return page(call, http::status::not_found, call.t("没有这个链接", "No such link"), "");
        if (slash == std::string::npos && get)
            return linkPage(call, rest);
        if (slash != std::string::npos && post)
            return linkAction(call, rest.substr(0, slash), rest.substr(slash + 1));
    }
    if (call.path == "/blocks")
        return blocks(call);
    if (call.path == "/keys")
        return keys(call);
    if (call.path.starts_with("/keys/") && post) {
        const std::string rest = call.path.substr(6);
        const auto slash = rest.find('/');
        if (slash != std::string::npos)
            return keyAction(call, rest.substr(0, slash), rest.substr(slash + 1));
    }
    return page(call, http::status::not_found, call.t("没有这个页面", "No such page"), "");
}

Response AdminService::signIn(Call &call)
{
    std::string message;
    http::status status = http::status::ok;
    if (call.request.method() == http::verb::post) {
        // A browser that signed in before has a bucket of its own; others
        // share their address's, and none past the ceiling of all addresses.
        const std::optional<std::string> device = deviceOf(call);
        auto stranger = [&] {
            auto wait = m_failures.ceilingReached();
            return wait ? wait : m_failures.blocked(call.client);
        };
        const auto cookie = call.cookies.find(kSignInCookie);
        if (cookie == call.cookies.end() || !sameSecret(call.form["csrf"], cookie->second)) {
            status = http::status::forbidden;
            message = call.t("表单已失效，请再试一次。", "The form has expired; please try again.");
        } else if (auto wait = device ? m_deviceFailures.blocked(*device) : stranger()) {
            status = http::status::too_many_requests;
            message = std::string(call.t("错误的密钥太多，请稍后再试（秒）：",
                          "Too many wrong keys; try again in seconds: "))
                + std::to_string(*wait);
        } else {
            const std::string key = call.form["key"];
            std::optional<AdminKey> found;
            if (isKeyShape(key))
                found = m_admin.findAdminKey(keyDigest(m_config.key_secret, key));
            if (!found || found->revoked) {
                if (device)
                    m_deviceFailures.recordFailure(*device);
                else
                    m_failures.recordFailure(call.client);
                status = http::status::forbidden;
                message = call.t("这不是有效的管理密钥（应用密钥不能登录）。",
                    "This is not a valid admin key (application keys cannot sign in).");
            } else {
                const std::string token = randomToken();
                const std::int64_t expires = now() + m_config.session_length.count();
                m_admin.addSession(keyDigest(m_config.key_secret, token),
                    AdminSession { found->id, randomToken(), expires });
                Response res = redirectTo(call, "/");
                const std::string attributes
                    = "; HttpOnly; SameSite=Strict" + std::string(m_config.secure_cookies ? "; Secure" : "");
                // A fresh device cookie each time; the session's comes last, for
                // clients that keep one cookie of a reply.
                res.insert(http::field::set_cookie,
                    std::string(kDeviceCookie) + "=" + newDeviceCookie(found->id)
                        + "; Path=/login; Max-Age=" + std::to_string(kDeviceLifetimeSeconds) + attributes);
                res.insert(http::field::set_cookie,
                    std::string(kSessionCookie) + "=" + token + "; Path=/; Max-Age="
                        + std::to_string(m_config.session_length.count()) + attributes);
                return res;
            }
        }
    }
    // The sign-in form's token rides in a cookie of its own (there is no
    // session yet); kept while it lasts, so that a second tab or the
    // browser's own requests for /login do not void the form already shown.
    std::string token = randomToken();
    if (const auto kept = call.cookies.find(kSignInCookie); kept != call.cookies.end()
        && kept->second.size() == token.size()
        && kept->second.find_first_not_of("0123456789abcdef") == std::string::npos)
        token = kept->second;
    std::string body;
    if (!message.empty())
        body += "<p class=\"error\" id=\"message\">" + escape(message) + "</p>";
    body += std::string(
                "<form method=\"post\" action=\"/login\"><input type=\"hidden\" name=\"csrf\" value=\"")
        + token + "\"><label>" + call.t("管理密钥", "Admin key")
        + " <input type=\"password\" name=\"key\" id=\"key\" autocomplete=\"off\" "
          "inputmode=\"numeric\"></label> "
          "<button id=\"sign-in\">"
        + call.t("登录", "Sign in") + "</button></form>";
    Response res = page(call, status, call.t("登录", "Sign in"), body);
    res.set(http::field::set_cookie,
        std::string(kSignInCookie) + "=" + token + "; Path=/login; HttpOnly; SameSite=Strict"
            + (m_config.secure_cookies ? "; Secure" : ""));
    return res;
}

// A device cookie is "ID.ISSUED.NONCE.MAC": the admin key it signed in with,
// when, a random name for the device, and an HMAC of the three under the key
// secret, so no one can make one without signing in and any instance sharing
// the secret knows it, across restarts.
std::string AdminService::newDeviceCookie(std::int64_t admin_key_id) const
{
    const std::string named
        = std::to_string(admin_key_id) + "." + std::to_string(now()) + "." + randomToken();
    return named + "." + keyDigest(m_config.key_secret, "device " + named);
}

std::optional<std::string> AdminService::deviceOf(const Call &call)
{
    const auto cookie = call.cookies.find(kDeviceCookie);
    if (cookie == call.cookies.end())
        return std::nullopt;
    const std::string &text = cookie->second;
    const auto macAt = text.rfind('.');
    if (macAt == std::string::npos)
        return std::nullopt;
    const std::string named = text.substr(0, macAt);
    if (!sameSecret(text.substr(macAt + 1), keyDigest(m_config.key_secret, "device " + named)))
        return std::nullopt;
    const auto first = named.find('.');
    const auto second = named.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return std::nullopt;
    const auto id = positiveNumber(std::string_view(named).substr(0, first));
    const auto issued = positiveNumber(std::string_view(named).substr(first + 1, second - first - 1));
    if (!id || !issued || now() - *issued > kDeviceLifetimeSeconds)
        return std::nullopt;
    // The devices of a revoked admin key are strangers again.
    const auto keys = m_admin.adminKeys();
    if (std::none_of(keys.begin(), keys.end(), [&](const AdminKey &k) { return k.id == *id && !k.revoked; }))
        return std::nullopt;
    return named.substr(second + 1);
}

Response AdminService::dashboard(Call &call)
{
    const std::int64_t today = now() / 86400;
    const Dashboard d = m_admin.dashboard(today);
    std::string body = "<div class=\"cards\">";
    auto card = [&](const char *label, std::int64_t v, const char *id) {
        body += std::string("<div class=\"card\" id=\"") + id + "\">" + label + "<b>" + std::to_string(v)
            + "</b></div>";
    };
    card(call.t("链接", "Links"), d.links, "links-count");
    card(call.t("今天的访问", "Visits today"), d.visits_today, "visits-today");
    card(call.t("全部访问", "Visits in total"), d.visits_total, "visits-total");
    body += std::string("</div><h2>") + call.t("最近 7 天访问最多的链接", "Most visited in the last 7 days")
        + "</h2><table><tr><th>" + call.t("代码", "Code") + "</th><th class=\"num\">"
        + call.t("访问", "Visits") + "</th></tr>";
    for (const auto &[code, visits] : d.top_week)
        body += "<tr><td><a href=\"/links/" + escape(code) + "\">" + escape(code)
            + "</a></td><td class=\"num\">" + std::to_string(visits) + "</td></tr>";
    body += "</table>";
    return page(call, http::status::ok, call.t("概览", "Overview"), body);
}

Response AdminService::linkList(Call &call)
{
    LinkQuery query;
    std::string note;
    query.code = call.query["code"];
    if (!call.query["key"].empty()) {
        query.key_id = positiveNumber(call.query["key"]);
        if (!query.key_id)
            note = call.t("密钥编号应为正整数。", "A key id is a positive number.");
    }
    if (!call.query["host"].empty()) {
        query.host = normalisedHostOf("http://" + call.query["host"] + "/");
        if (query.host.empty())
            note = call.t("这不是有效的主机名。", "That is not a valid host name.");
    }
    if (const std::string before = call.query["before"]; !before.empty()) {
        const auto dot = before.find('.');
        if (dot != std::string::npos) {
            if (auto created = positiveNumber(before.substr(0, dot)))
                query.before = std::make_pair(*created, before.substr(dot + 1));
        }
        // A host search pages by host name too; without it, it starts again.
        if (!call.query["before_host"].empty())
            query.before_host = normalisedHostOf("http://" + call.query["before_host"] + "/");
    }
    std::string body = std::string("<form method=\"get\" action=\"/links\" id=\"search\"><label>")
        + call.t("代码", "Code") + " <input name=\"code\" id=\"search-code\" value=\"" + escape(query.code)
        + "\" size=\"9\"></label> <label>" + call.t("密钥编号", "Key id") + " <input name=\"key\" value=\""
        + escape(call.query["key"]) + "\" size=\"5\"></label> <label>"
        + call.t("长网址的主机", "Long URL's host") + " <input name=\"host\" id=\"search-host\" value=\""
        + escape(call.query["host"]) + "\"></label> <button>" + call.t("搜索", "Search") + "</button></form>";
    if (!note.empty()) {
        body += "<p class=\"error\">" + escape(note) + "</p>";
        return page(call, http::status::bad_request, call.t("链接", "Links"), body);
    }
    const LinkPage found = m_admin.links(query);
    body += std::string("<table id=\"links\"><tr><th>") + call.t("代码", "Code") + "</th><th>"
        + call.t("长网址", "Long URL") + "</th><th>" + call.t("密钥", "Key") + "</th><th>"
        + call.t("创建", "Created") + "</th><th class=\"num\">" + call.t("访问", "Visits") + "</th><th>"
        + call.t("最近访问", "Last visit") + "</th><th>" + call.t("状态", "State") + "</th></tr>";
    for (const AdminLink &a : found.links) {
        const VisitDelta pending = m_service.visits().pending(a.link.code);
        std::optional<std::int64_t> last = a.link.last_visit;
        if (pending.count)
            last = std::max(last.value_or(0), pending.last_visit);
        body += "<tr><td><a href=\"/links/" + escape(a.link.code) + "\">" + escape(a.link.code)
            + "</a></td><td class=\"url\">" + escape(a.link.long_url) + "</td><td>" + escape(a.key_label)
            + " (#" + std::to_string(a.link.key_id) + ")</td><td>" + admin::dateTime(a.link.created)
            + "</td><td class=\"num\">" + std::to_string(a.link.visits + pending.count) + "</td><td>"
            + (last ? admin::dateTime(*last) : "-") + "</td><td class=\"state" + std::to_string(int(a.state))
            + "\">" + stateName(call, a.state) + "</td></tr>";
    }
    body += "</table>";
    if (found.links.empty())
        body += std::string("<p>") + call.t("没有找到链接。", "No links found.") + "</p>";
    if (found.more) {
        const LinkQuery after = query.after(found.links.back());
        std::string next
            = "/links?before=" + std::to_string(after.before->first) + "." + after.before->second;
        if (!query.host.empty())
            next += "&before_host=" + percentEncoded(after.before_host);
        for (const char *name : { "code", "key", "host" })
            if (!call.query[name].empty())
                next += std::string("&") + name + "=" + percentEncoded(call.query[name]);
        body += "<p><a id=\"next\" href=\"" + escape(next) + "\">" + call.t("下一页", "Next page")
            + " →</a></p>";
    }
    return page(call, http::status::ok, call.t("链接", "Links"), body);
}

Response AdminService::linkPage(Call &call, const std::string &code)
{
    const auto found = m_admin.link(code);
    if (!found)
        return page(call, http::status::not_found, call.t("没有这个链接", "No such link"), "");
    const AdminLink &a = *found;
    const std::int64_t today = now() / 86400;
    const std::int64_t first = today - kChartDays + 1;
    const VisitDelta pending = m_service.visits().pending(code);
    std::string body = std::string("<table class=\"facts\"><tr><th>") + call.t("长网址", "Long URL")
        + "</th><td class=\"url\" id=\"long-url\">" + escape(a.link.long_url) + "</td></tr><tr><th>"
        + call.t("密钥", "Key") + "</th><td>" + escape(a.key_label) + " (#" + std::to_string(a.link.key_id)
        + ")</td></tr><tr><th>" + call.t("创建", "Created") + "</th><td>" + admin::dateTime(a.link.created)
        + "</td></tr><tr><th>" + call.t("访问", "Visits") + "</th><td>"
        + std::to_string(a.link.visits + pending.count) + "</td></tr><tr><th>" + call.t("状态", "State")
        + "</th><td id=\"state\" class=\"state" + std::to_string(int(a.state)) + "\">"
        + stateName(call, a.state) + (a.reason.empty() ? "" : " — " + escape(a.reason))
        + "</td></tr></table>";
    body += std::string("<h2>") + call.t("最近 30 天每天的访问", "Visits per day, last 30 days") + "</h2>"
        + admin::visitChart(m_admin.dailyVisits(code, first), first, today);
    if (a.state != LinkState::Deleted) {
        auto action = [&](const char *name, const char *label) {
            body += "<form method=\"post\" class=\"inline\" action=\"/links/" + escape(code) + "/" + name
                + "\">" + call.csrfField() + "<input name=\"reason\" placeholder=\""
                + call.t("原因", "Reason") + "\" id=\"" + name + "-reason\"> <button id=\"" + name + "\">"
                + label + "</button></form> ";
        };
        body += std::string("<h2>") + call.t("处理", "Take down") + "</h2><p>";
        if (a.state == LinkState::Active)
            action("disable", call.t("停用", "Disable"));
        else
            action("enable", call.t("恢复", "Enable"));
        action("delete", call.t("删除（代码不再使用）", "Delete (the code is never reused)"));
        body += "</p>";
    }
    return page(call, http::status::ok, std::string(call.t("链接 ", "Link ")) + code, body);
}

Response AdminService::linkAction(Call &call, const std::string &code, const std::string &action)
{
    LinkState state;
    if (action == "disable")
        state = LinkState::Disabled;
    else if (action == "enable")
        state = LinkState::Active;
    else if (action == "delete")
        state = LinkState::Deleted;
    else
        return page(call, http::status::not_found, call.t("没有这个页面", "No such page"), "");
    if (!m_admin.setLinkState(code, state, call.form["reason"]))
        return page(call, http::status::not_found, call.t("没有这个链接", "No such link"), "");
    m_service.forgetLink(code);
    std::fprintf(stderr, "event=admin_link_%s code=%s\n", action.c_str(), code.c_str());
    return redirectTo(call, "/links/" + code);
}

Response AdminService::blocks(Call &call)
{
    std::string message;
    bool refused = false;
    if (call.request.method() == http::verb::post) {
        const std::string host = normalisedHostOf("http://" + call.form["host"] + "/");
        if (host.empty()) {
            refused = true;
            message = call.t("这不是有效的主机名。", "That is not a valid host name.");
        } else if (call.form["remove"] == "1") {
            m_admin.unblockHost(host);
            m_service.blocksChanged();
            return redirectTo(call, "/blocks");
        } else {
            const std::int64_t disabled = m_admin.blockHost(host, call.form["reason"]);
            m_service.blocksChanged();
            m_service.forgetAllLinks();
            std::fprintf(
                stderr, "event=admin_block host=%s disabled=%lld\n", host.c_str(), (long long)disabled);
            message = std::string(call.t("已封禁，停用的链接数：", "Blocked; links disabled: "))
                + std::to_string(disabled);
        }
    }
    std::string body;
    if (!message.empty())
        body += "<p class=\"note\" id=\"message\">" + escape(message) + "</p>";
    body += "<form method=\"post\" action=\"/blocks\">" + call.csrfField() + "<label>"
        + call.t("主机", "Host") + " <input name=\"host\" id=\"block-host\"></label> <label>"
        + call.t("原因", "Reason")
        + " <input name=\"reason\" id=\"block-reason\"></label> <button id=\"block\">"
        + call.t("封禁", "Block") + "</button></form><p>"
        + call.t("封禁后，指向该主机（及其子域名）的新链接会被拒绝，已有的链接会被停用。",
            "New links to a blocked host (or a name under it) are refused, and its existing links are "
            "disabled.")
        + "</p><table id=\"blocks\"><tr><th>" + call.t("主机", "Host") + "</th><th>"
        + call.t("原因", "Reason") + "</th><th>" + call.t("时间", "Since") + "</th><th></th></tr>";
    for (const BlockedHost &b : m_admin.blockedHosts())
        body += "<tr><td>" + escape(b.host) + "</td><td>" + escape(b.reason) + "</td><td>"
            + admin::dateTime(b.created) + "</td><td><form method=\"post\" action=\"/blocks\">"
            + call.csrfField()
            + "<input type=\"hidden\" name=\"remove\" value=\"1\"><input type=\"hidden\" name=\"host\" "
              "value=\""
            + escape(b.host) + "\"><button>" + call.t("解除", "Remove") + "</button></form></td></tr>";
    body += "</table>";
    return page(call, refused ? http::status::bad_request : http::status::ok,
        call.t("封禁的主机", "Blocked hosts"), body);
}

Response AdminService::keys(Call &call, const std::string &shown_key)
{
    if (call.request.method() == http::verb::post && shown_key.empty()) {
        const std::string key = newKey();
        const KeyRecord record
            = m_store.addKey(keyDigest(m_config.key_secret, key), key.substr(8), call.form["label"]);
        std::fprintf(stderr, "event=admin_key_added id=%lld\n", (long long)record.id);
        return keys(call, key);
    }
    std::string body;
    if (!shown_key.empty())
        body += std::string("<p class=\"note\">")
            + call.t("新的应用密钥（只显示这一次）：", "The new application key (shown only this once): ")
            + "<b id=\"new-key\">" + escape(shown_key) + "</b></p>";
    body += "<form method=\"post\" action=\"/keys\">" + call.csrfField() + "<label>" + call.t("名称", "Label")
        + " <input name=\"label\" id=\"key-label\"></label> <button id=\"add-key\">"
        + call.t("添加应用密钥", "Add an application key")
        + "</button></form><table id=\"keys\"><tr><th>#</th><th>" + call.t("名称", "Label") + "</th><th>"
        + call.t("密钥", "Key") + "</th><th>" + call.t("创建", "Created") + "</th><th>"
        + call.t("状态", "State") + "</th><th>" + call.t("速率（次/秒，突发）", "Rate (per second, burst)")
        + "</th></tr>";
    for (const KeyRecord &k : m_store.listKeys()) {
        const std::string id = std::to_string(k.id);
        body += "<tr id=\"key-" + id + "\"><td>" + id + "</td><td>" + escape(k.label) + "</td><td>********"
            + escape(k.last_two) + "</td><td>" + admin::dateTime(k.created) + "</td><td>";
        if (k.revoked)
            body += std::string(call.t("已吊销 ", "revoked ")) + admin::dateTime(*k.revoked);
        else
            body += "<form method=\"post\" class=\"inline\" action=\"/keys/" + id + "/revoke\">"
                + call.csrfField() + "<button id=\"revoke-" + id + "\">" + call.t("吊销", "Revoke")
                + "</button></form>";
        auto number = [](std::optional<double> v) {
            if (!v)
                return std::string();
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%g", *v);
            return std::string(buffer);
        };
        body += "</td><td><form method=\"post\" class=\"inline\" action=\"/keys/" + id + "/rate\">"
            + call.csrfField() + "<input name=\"rate\" size=\"5\" value=\"" + number(k.rate_per_second)
            + "\" placeholder=\"" + call.t("默认", "default")
            + "\"> <input name=\"burst\" size=\"5\" value=\"" + number(k.burst) + "\"> <button>"
            + call.t("设置", "Set") + "</button></form></td></tr>";
    }
    body += "</table>";
    return page(call, http::status::ok, call.t("应用密钥", "Application keys"), body);
}

Response AdminService::keyAction(Call &call, const std::string &id_text, const std::string &action)
{
    const auto id = positiveNumber(id_text);
    if (!id)
        return page(call, http::status::not_found, call.t("没有这个密钥", "No such key"), "");
    bool done = false;
    if (action == "revoke") {
        done = m_store.revokeKey(*id);
    } else if (action == "rate") {
        std::optional<double> rate;
        std::optional<double> burst;
        // The rule the command line's keys rate follows.
        auto parse = [](const std::string &text, std::optional<double> &out) {
            if (text.empty())
                return true;
            out = rateFromText(text);
            return out.has_value();
        };
        if (!parse(call.form["rate"], rate) || !parse(call.form["burst"], burst))
            return page(call, http::status::bad_request,
                call.t("速率应为 0（不限）或 0.001 到 1000000000 之间的数",
                    "A rate is 0 (no limit) or a number from 0.001 to 1000000000"),
                "");
        done = m_store.setKeyRate(*id, rate, rate ? burst : std::nullopt);
    } else {
        return page(call, http::status::not_found, call.t("没有这个页面", "No such page"), "");
    }
    if (!done)
        return page(call, http::status::not_found, call.t("没有这个密钥", "No such key"), "");
    return redirectTo(call, "/keys");
}

} // namespace vessaro::server
