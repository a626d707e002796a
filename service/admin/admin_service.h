#pragma once

// The admin page, on its own listener: sign-in with an admin key, sessions,
// the links and their take-down, blocked hosts, application keys, and the
// metrics. Server-rendered HTML; requests run on a small pool of its own, so
// that the store is never asked on a network thread.

#include "api/rate_limits.h"
#include "api/service.h"
#include "http/http_server.h"
#include "store/admin_store.h"
#include "store/store.h"
#include "util/worker_pool.h"

#include <chrono>
#include <map>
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
};

// Whether a request's Host names this listener, so that a page of another
// site that got its name to resolve here (DNS rebinding) is refused: an IP
// address literal that is a loopback one or the listen address (any, when it
// listens on all), "localhost", or one of the names; any port, since a tunnel
// or proxy may move it and no page can make a browser send a literal for its
// own name.
bool isOwnHost(
    std::string_view host, const std::string &listen_address, const std::vector<std::string> &names);

class AdminService : public RequestHandler
{
public:
    AdminService(AdminStore &admin, Store &store, Service &service, AdminConfig config);
    ~AdminService() override;

    void handle(Request request, const std::string &client, Reply reply) override;
    Response reject(ReadFailure failure, const std::string &client) override;
    Response refuse(ConnectionRefusal why, const std::string &client) override;

    // Waits for the requests under way.
    void stop();

    struct Call;

private:
    Response route(const Request &request, const std::string &client);
    Response signIn(Call &call);
    // The device named by the call's valid device cookie, or nothing.
    std::optional<std::string> deviceOf(const Call &call);
    std::string newDeviceCookie(std::int64_t admin_key_id) const;
    Response dashboard(Call &call);
    Response linkList(Call &call);
    Response linkPage(Call &call, const std::string &code);
    Response linkAction(Call &call, const std::string &code, const std::string &action);
    Response blocks(Call &call);
    Response keys(Call &call, const std::string &shown_key = {});
    Response keyAction(Call &call, const std::string &id, const std::string &action);

    AdminStore &m_admin;
    Store &m_store;
    Service &m_service;
    AdminConfig m_config;
    KeyFailureLimiter m_failures;
    // Wrong keys sent by a browser that signed in before are counted in its
    // own bucket: others' wrong keys from its address cannot lock it out.
    KeyFailureLimiter m_deviceFailures;
    WorkerPool m_pool;
};

} // namespace vessaro::server
