#pragma once

// The admin pages a signed-in operator sees: the overview, the links (search,
// one link, take-down), blocked hosts and application keys; with the frame
// every page shares. Sign-in and sessions are admin_session.*'s; routing is
// admin_service.cpp's.

#include "api/service.h"
#include "http/http_server.h"
#include "store/admin_store.h"
#include "store/store.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vessaro::server {

// One request as the pages see it.
struct AdminCall
{
    AdminCall(const Request &r, std::string c)
        : request(r)
        , client(std::move(c))
    {
    }
    const Request &request;
    std::string client; // the peer
    std::string address; // the client, as the audit log records it (clientAddressOf)
    bool english = false;
    std::string path;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> form;
    std::map<std::string, std::string> cookies;
    std::optional<AdminSession> session;
    std::string session_digest;

    const char *t(const char *zh, const char *en) const { return english ? en : zh; }
    // The session's token, for every form a signed-in page shows.
    std::string csrfField() const;
};

// A whole page: the frame (with the menu once signed in), the title and body.
Response page(const AdminCall &call, http::status status, const std::string &title, const std::string &body);
Response redirectTo(const AdminCall &call, const std::string &location);

std::optional<std::int64_t> positiveNumber(std::string_view text);
// A table cell with a long URL as an address bar shows it, the stored URL as
// its title; id: the cell's, if any.
std::string longUrlCell(const std::string &stored, const char *id = nullptr);
// Seconds since 1970, now.
std::int64_t secondsNow();

class AdminPages
{
public:
    // key_secret: as the Service's (see keys.h), for the keys added here.
    AdminPages(AdminStore &admin, Store &store, Service &service, std::string key_secret);

    Response dashboard(AdminCall &call);
    Response linkList(AdminCall &call);
    // GET /links.csv: the links of the list's search, as CSV (admin/csv.h).
    Response linkCsv(AdminCall &call);
    Response linkPage(AdminCall &call, const std::string &code);
    Response linkAction(AdminCall &call, const std::string &code, const std::string &action);
    // POST /links: a new link of the operator's (operatorKeyId), by the API's rules.
    Response addLink(AdminCall &call);
    // GET /links/CODE/qr.svg and qr.png: the short URL's QR code, to show and to download.
    Response qrImage(AdminCall &call, const std::string &code, bool png);
    Response blocks(AdminCall &call);
    Response keys(AdminCall &call, const std::string &shown_key = {});
    Response keyAction(AdminCall &call, const std::string &id, const std::string &action);
    // GET /audit: who did what, newest first.
    Response auditLog(AdminCall &call);

private:
    // The signed-in operator, for the audit log: the admin key's label.
    Actor actorOf(const AdminCall &call);
    // The page that asks before a delete or a revoke: the same form again,
    // with confirm=1, is the one that acts.
    Response confirmation(AdminCall &call, const std::string &title, const std::string &question,
        const std::string &action, const std::map<std::string, std::string> &fields, const char *button,
        const std::string &back);
    // The form that makes a link, with the fields as posted and why it was refused.
    std::string newLinkForm(const AdminCall &call, const std::string &message = {});

    AdminStore &m_admin;
    Store &m_store;
    Service &m_service;
    std::string m_keySecret;
};

} // namespace vessaro::server
