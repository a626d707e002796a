#pragma once

// Who may use the admin pages: the Host check, sign-in with an admin key
// (with its wrong-key limits per address and per device), the session and
// device cookies, the forms' tokens, and sign-out.

#include "admin/admin_pages.h"
#include "api/rate_limits.h"
#include "http/http_server.h"
#include "store/admin_store.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessaro::server {

struct AdminConfig
{
    bool secure_cookies = false; // the public URL is https
    std::chrono::seconds session_length { 12 * 3600 };
    int key_failures_per_minute = 10; // per address, or per device that signed in before
    int key_failures_per_minute_total = 1000; // of all addresses together; devices are apart
    unsigned threads = 2;
    std::string key_secret; // as the Service's: admin and application keys share it
    std::string listen_address = "127.0.0.1";
    std::vector<std::string> host_names; // more names the Host header may carry, lower case
    // As the API's (ServiceConfig): the address the audit log records is a
    // loopback peer's X-Real-IP header.
    bool trust_proxy = false;
};

// Whether a request's Host names this listener, so that a page of another
// site that got its name to resolve here (DNS rebinding) is refused: an IP
// address literal that is a loopback one or the listen address (any, when it
// listens on all), "localhost", or one of the names; any port, since a tunnel
// or proxy may move it and no page can make a browser send a literal for its
// own name.
bool isOwnHost(
    std::string_view host, const std::string &listen_address, const std::vector<std::string> &names);

// The request's cookies by name.
std::map<std::string, std::string> cookiesOf(const Request &request);

class AdminSessions
{
public:
    AdminSessions(AdminStore &admin, const AdminConfig &config);

    // The sign-in page, and the answer to its form.
    Response signIn(AdminCall &call);
    // Finds the call's session. A reply when the call goes no further: no
    // session, or a form without the session's token.
    std::optional<Response> admit(AdminCall &call);
    // Ends the call's session.
    Response signOut(AdminCall &call);

private:
    // The device named by the call's valid device cookie, or nothing.
    std::optional<std::string> deviceOf(const AdminCall &call);
    std::string newDeviceCookie(std::int64_t admin_key_id) const;
    // "; HttpOnly; SameSite=Strict", and "; Secure" over https.
    std::string cookieAttributes() const;

    AdminStore &m_admin;
    const AdminConfig &m_config;
    KeyFailureLimiter m_failures;
    // Wrong keys sent by a browser that signed in before are counted in its
    // own bucket: others' wrong keys from its address cannot lock it out.
    KeyFailureLimiter m_deviceFailures;
};

} // namespace vessaro::server
