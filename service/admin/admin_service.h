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

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <map>
#include <string>

namespace vessaro::server {

struct AdminConfig
{
    bool secure_cookies = false; // the public URL is https
    std::chrono::seconds session_length { 12 * 3600 };
    int key_failures_per_minute = 10;
    unsigned threads = 2;
    std::string key_secret; // as the Service's: admin and application keys share it
};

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
    boost::asio::thread_pool m_pool;
};

} // namespace vessaro::server
