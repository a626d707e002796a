/*
 * Lets a caller into the admin pages through a session cookie that is earned with an admin key.
 * signIn checks the form's token, then the wrong-key limits, then the key, and on success stores a
 * session and sends its cookie. On later calls admit looks that cookie up and leaves the session
 * and its digest in the AdminCall, where signOut finds the digest to delete. The store is given
 * digests of keys and session tokens under the key secret, so each lookup first digests what the
 * client sent.
 */
#include "admin/admin_session.h"

#include "admin/html.h"
#include "api/keys.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vessaro::server {

using admin::escape;

namespace {

constexpr const char *kSessionCookie = "vessaro_session";
constexpr const char *kSignInCookie = "vessaro_signin";
constexpr const char *kDeviceCookie = "vessaro_device";
constexpr std::int64_t kDeviceLifetimeSeconds = 365 * 86400;

// The result is 64 lower-case hex digits for 32 bytes; signIn relies on that length and alphabet
// when it decides whether to keep a token it gets back. A failing generator throws, so no
// guessable token is ever handed out.
std::string randomToken()
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no random bytes");
    static const char *hex = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        // High half first: the byte 0x3f becomes "3f".
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both. Its time does
// not tell where two values differ, as == might. An empty secret matches nothing, not even another
// empty one.
bool sameSecret(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

// Splits the host into name and port, checks the port's form, then tries the name as a word and
// last as an address. "[::1]:8080" gives "::1" and "8080". An IPv6 literal without brackets is
// refused: "::1" splits at its last colon into ":" and "1", and ":" is no IPv4 address.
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
        // The bracket at 0 puts close at 1 or more, so close - 1 cannot wrap; "[]" gives an empty
        // name, refused further down.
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
    // A colon must be followed by one to five digits, so "localhost:" is refused. The number's
    // range is not checked, as the port plays no part in the answer.
    if (port
        && (port->empty() || port->size() > 5
            || port->find_first_not_of("0123456789") != std::string_view::npos))
        return false;
    std::string lower(name);
    for (char &c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower.empty())
        return false;
    // Brackets may hold only an IPv6 literal, so "[localhost]" skips this test and fails to parse
    // below. The names are compared as they stand, which is why they must be given in lower case.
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

// "a=1; b=2=3" gives a as "1" and b as "2=3", since an item is split at its first equals sign.
// Items without one are dropped. When a name comes twice the first value stays, because emplace
// does not overwrite.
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

// The store and the configuration are held by reference and must outlive this object. Only the
// address limiter gets the configured total; signIn asks no ceiling of the device limiter.
AdminSessions::AdminSessions(AdminStore &admin, const AdminConfig &config)
    : m_admin(admin)
    , m_config(config)
    , m_failures(KeyFailureLimiter::Limits {
          config.key_failures_per_minute, config.key_failures_per_minute_total, std::chrono::seconds(60) })
    , m_deviceFailures(
          KeyFailureLimiter::Limits { config.key_failures_per_minute, 0, std::chrono::seconds(60), 10000 })
{
}

std::string AdminSessions::cookieAttributes() const
{
    // Starts with a semicolon, so it can be appended straight after a cookie's last attribute.
    return "; HttpOnly; SameSite=Strict" + std::string(m_config.secure_cookies ? "; Secure" : "");
}

// An empty result means the caller may go on and call.session is set. The session is settled
// before the token check, which reads its csrf. Only a POST is checked for the token, so an action
// that changes something must not be reachable by another method.
std::optional<Response> AdminSessions::admit(AdminCall &call)
{
    const bool post = call.request.method() == http::verb::post;
    if (const auto cookie = call.cookies.find(kSessionCookie); cookie != call.cookies.end()) {
        // The digest stays in the call for signOut, which has no other way to name the session.
        call.session_digest = keyDigest(m_config.key_secret, cookie->second);
        call.session = m_admin.findSession(call.session_digest, secondsNow());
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
    return std::nullopt;
}

// Runs after admit, which fills in the digest. The session is deleted from the store as well as
// from the browser, so a kept copy of the cookie opens nothing.
Response AdminSessions::signOut(AdminCall &call)
{
    m_admin.deleteSession(call.session_digest);
    Response res = redirectTo(call, "/login");
    // Name and path have to equal those signIn set, or the browser would keep the old cookie
    // beside this one.
    res.set(
        http::field::set_cookie, std::string(kSessionCookie) + "=; Path=/; Max-Age=0" + cookieAttributes());
    return res;
}

// Only a successful sign-in returns early. A plain visit and a refused form both fall through to
// the page at the end, which shows the form again with the message and status chosen on the way.
Response AdminSessions::signIn(AdminCall &call)
{
    std::string message;
    http::status status = http::status::ok;
    if (call.request.method() == http::verb::post) {
        // A browser that signed in before has a bucket of its own; others
        // share their address's, and none past the ceiling of all addresses.
        const std::optional<std::string> device = deviceOf(call);
        // Used only for a caller without a valid device cookie. The total is asked before the
        // address, and the result is the wait in seconds, or nothing when the caller may try.
        auto stranger = [&] {
            auto wait = m_failures.ceilingReached();
            return wait ? wait : m_failures.blocked(call.client);
        };
        // Checked before the limits and the key, so a form without the right token is not counted
        // as a wrong key and cannot use up anyone's tries.
        const auto cookie = call.cookies.find(kSignInCookie);
        if (cookie == call.cookies.end() || !sameSecret(call.form["csrf"], cookie->second)) {
            status = http::status::forbidden;
            message = call.t("表单已失效，请再试一次。", "The form has expired; please try again.");
        } else if (auto wait = device ? m_deviceFailures.blocked(*device) : stranger()) {
            // The key has not been looked at yet: while the wait lasts, even a right one is
            // refused.
            status = http::status::too_many_requests;
            message = std::string(call.t("错误的密钥太多，请稍后再试（秒）：",
                          "Too many wrong keys; try again in seconds: "))
                + std::to_string(*wait);
        } else {
            const std::string key = call.form["key"];
            std::optional<AdminKey> found;
            // A malformed key spares the store a lookup but leaves found empty, so it still counts
            // as a failure below.
            if (isKeyShape(key))
                found = m_admin.findAdminKey(keyDigest(m_config.key_secret, key));
            if (!found || found->revoked) {
                // A failure goes into one limiter only, the same one that was asked above, so a
                // known device does not add to its address's count.
                if (device)
                    m_deviceFailures.recordFailure(*device);
                else
                    m_failures.recordFailure(call.client);
                status = http::status::forbidden;
                message = call.t("这不是有效的管理密钥（应用密钥不能登录）。",
                    "This is not a valid admin key (application keys cannot sign in).");
            } else {
                // The plain token goes to the browser alone; the store gets its digest. The second
                // random token is the one admit expects in the session's forms.
                const std::string token = randomToken();
                const std::int64_t expires = secondsNow() + m_config.session_length.count();
                m_admin.addSession(keyDigest(m_config.key_secret, token),
                    AdminSession { found->id, randomToken(), expires });
                Response res = redirectTo(call, "/");
                const std::string attributes = cookieAttributes();
                // A fresh device cookie each time; the session's comes last, for
                // clients that keep one cookie of a reply.
                res.insert(http::field::set_cookie,
                    std::string(kDeviceCookie) + "=" + newDeviceCookie(found->id)
                        + "; Path=/login; Max-Age=" + std::to_string(kDeviceLifetimeSeconds) + attributes);
                // insert adds a second Set-Cookie field; set would replace the device cookie just
                // added.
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
    // Only 64 lower-case hex digits are kept, because the token goes into the form below without
    // passing through escape.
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
    // With no Max-Age the cookie ends with the browser session, and its path keeps it off the
    // other admin pages.
    res.set(http::field::set_cookie,
        std::string(kSignInCookie) + "=" + token + "; Path=/login" + cookieAttributes());
    return res;
}

// A device cookie is "ID.ISSUED.NONCE.MAC": the admin key it signed in with,
// when, a random name for the device, and an HMAC of the three under the key
// secret, so no one can make one without signing in and any instance sharing
// the secret knows it, across restarts.
std::string AdminSessions::newDeviceCookie(std::int64_t admin_key_id) const
{
    // Key 7 at second 1000 gives "7.1000.NONCE", the text the MAC covers.
    const std::string named
        = std::to_string(admin_key_id) + "." + std::to_string(secondsNow()) + "." + randomToken();
    // The "device " prefix keeps this MAC apart from the digests of keys and session tokens made
    // under the same secret. deviceOf must build the same text.
    return named + "." + keyDigest(m_config.key_secret, "device " + named);
}

std::optional<std::string> AdminSessions::deviceOf(const AdminCall &call)
{
    const auto cookie = call.cookies.find(kDeviceCookie);
    if (cookie == call.cookies.end())
        return std::nullopt;
    const std::string &text = cookie->second;
    // The MAC is what follows the last dot, so a digest must not contain one.
    const auto macAt = text.rfind('.');
    if (macAt == std::string::npos)
        return std::nullopt;
    const std::string named = text.substr(0, macAt);
    // Checked before the fields are read, so what is parsed below was written by a holder of the
    // key secret.
    if (!sameSecret(text.substr(macAt + 1), keyDigest(m_config.key_secret, "device " + named)))
        return std::nullopt;
    // With no dot at all, first + 1 wraps to 0 and the second search finds nothing either; the
    // test below catches both.
    const auto first = named.find('.');
    const auto second = named.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return std::nullopt;
    // In "7.1000.ab12" the dots are at 1 and 6, so the time is the 4 characters from position 2.
    const auto id = positiveNumber(std::string_view(named).substr(0, first));
    const auto issued = positiveNumber(std::string_view(named).substr(first + 1, second - first - 1));
    // The age is checked here too, since Max-Age binds only the browser.
    if (!id || !issued || secondsNow() - *issued > kDeviceLifetimeSeconds)
        return std::nullopt;
    // The devices of a revoked admin key are strangers again.
    const auto keys = m_admin.adminKeys();
    if (std::none_of(keys.begin(), keys.end(), [&](const AdminKey &k) { return k.id == *id && !k.revoked; }))
        return std::nullopt;
    // Only the nonce names the bucket. Each sign-in issues a new one, so the device then starts
    // with a fresh count.
    return named.substr(second + 1);
}

} // namespace vessaro::server
