/*
 * Builds the serving objects on an opened database, binds their listeners, and later takes them
 * down in order. The services hold references into the stores, so the database is the first member
 * and is destroyed last. Binding happens in construction and accepting only in start(), so an
 * address that cannot be had is reported before a request is taken.
 */
#include "server.h"

#include <stdexcept>

namespace vessaro::server {

namespace {

// Binds, or says in a sentence which address could not be had and why.
void bindOrSay(HttpServer &server, const HttpServerOptions &options)
{
    try {
        server.bind();
    } catch (const boost::system::system_error &e) {
        throw std::runtime_error("cannot listen on " + options.address + " port "
            + std::to_string(unsigned(options.port)) + ": " + e.code().message());
    }
}

} // namespace

Server::Server(const ServeSettings &settings)
    : Server(settings,
        openDatabase(settings.database, settings.key_secret_file, Creation::Allowed, KeySecretUse::Needed,
            settings.sqlite))
{
}

Server::Server(const ServeSettings &settings, OpenedDatabase database)
    : m_database(std::move(database))
{
    // The settings are const, so the secret and the admin store go into a copy. Both come from the
    // opened database, which keeps one secret for the API and the admin page alike.
    ServiceConfig config = settings.service;
    config.key_secret = m_database.key_secret;
    config.admin_store = m_database.admin.get();
    m_service = std::make_unique<Service>(*m_database.store, config);
    m_api = std::make_unique<HttpServer>(*m_service, settings.http);
    if (m_database.admin) {
        AdminConfig adminConfig = settings.admin_page;
        adminConfig.key_secret = m_database.key_secret;
        m_admin
            = std::make_unique<AdminService>(*m_database.admin, *m_database.store, *m_service, adminConfig);
        m_adminServer = std::make_unique<HttpServer>(*m_admin, settings.admin);
    }
    bindOrSay(*m_api, settings.http);
    if (m_adminServer)
        bindOrSay(*m_adminServer, settings.admin);
    // With port 0 the public URL that named the listen address gets the port
    // the system picked.
    const std::string &url = m_service->publicUrl();
    if (settings.http.port == 0 && url.ends_with(":0"))
        m_service->setPublicUrl(url.substr(0, url.size() - 1) + std::to_string(m_api->port()));
}

Server::~Server()
{
    stop();
}

void Server::start()
{
    m_api->start();
    if (m_adminServer)
        m_adminServer->start();
}

bool Server::stop()
{
    // The destructor calls stop() again after an explicit stop; the saved result is returned and
    // nothing is stopped twice.
    if (m_stopped)
        return m_visitsWritten;
    m_stopped = true;
    if (m_adminServer) {
        m_adminServer->stop(std::chrono::milliseconds(1000));
        m_admin->stop();
    }
    m_api->stop(std::chrono::milliseconds(3000));
    m_visitsWritten = m_service->stop();
    return m_visitsWritten;
}

} // namespace vessaro::server
