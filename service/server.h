#pragma once

// The server that `vessaro-server serve` runs: the stores, the API and the
// admin page, a listener for each, and the order they start and stop in. The
// serve command and the tests build it the same way.

#include "admin/admin_service.h"
#include "api/service.h"
#include "database_opening.h"
#include "http/http_server.h"
#include "settings.h"

#include <memory>

namespace vessaro::server {

class Server
{
public:
    // Opens the database the settings name (making it when it does not exist)
    // with its key secret, then binds both listeners.
    explicit Server(const ServeSettings &settings);
    // The same on a database opened already (a test's, its keys made, its
    // store maybe wrapped); its key_secret is the one the keys are made with.
    // Without an admin store the API is served alone: no admin listener.
    Server(const ServeSettings &settings, OpenedDatabase database);
    // Stops what stop() has not.
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Starts accepting on both listeners.
    void start();
    // The admin listener (a second for its requests under way), the admin
    // page's work, the API's listener (three seconds), then the commits and
    // the visit counts: four seconds for requests, and the five a stop is
    // given leave room for the rest. False when the visits could not be written.
    bool stop();

    unsigned short port() const { return m_api->port(); }
    unsigned short adminPort() const { return m_adminServer->port(); }
    Service &service() { return *m_service; }
    AdminService &admin() { return *m_admin; }
    Store &store() { return *m_database.store; }

private:
    OpenedDatabase m_database;
    std::unique_ptr<Service> m_service;
    std::unique_ptr<HttpServer> m_api;
    std::unique_ptr<AdminService> m_admin;
    std::unique_ptr<HttpServer> m_adminServer;
    bool m_stopped = false;
    bool m_visitsWritten = false;
};

} // namespace vessaro::server
