#pragma once

// The admin page, on its own listener: sign-in with an admin key, sessions,
// the links and their take-down, blocked hosts, application keys, and the
// metrics. Server-rendered HTML; requests run on a small pool of its own, so
// that the store is never asked on a network thread. This file routes; the
// sign-in is admin_session.*'s, the pages admin_pages.*'s.

#include "admin/admin_pages.h"
#include "admin/admin_session.h"
#include "api/service.h"
#include "http/http_server.h"
#include "store/admin_store.h"
#include "store/store.h"
#include "util/worker_pool.h"

#include <string>

namespace vessaro::server {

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

private:
    Response route(const Request &request, const std::string &client);

    Service &m_service;
    AdminConfig m_config;
    AdminSessions m_sessions;
    AdminPages m_pages;
    WorkerPool m_pool;
};

} // namespace vessaro::server
