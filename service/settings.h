#pragma once

// Settings of `vessaro-server serve`, from the command line and the
// environment (VESSARO_* names; the command line wins), read with
// Boost.Program_options from one table that also makes --help.

#include "admin/admin_service.h"
#include "api/service.h"
#include "http/http_server.h"
#include "store/sqlite/sqlite_store.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vessaro::server {

// A bad setting; what() is one sentence for the user.
class SettingsError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct ServeSettings
{
    HttpServerOptions http;
    HttpServerOptions admin; // the admin page and /metrics
    AdminConfig admin_page; // but its key secret, which is the database's
    ServiceConfig service;
    std::string database;
    SqliteTuning sqlite;
    std::string key_secret_file;
};

using Environment = std::function<std::optional<std::string>(const char *name)>;
Environment processEnvironment();

// args: what follows "serve" on the command line.
ServeSettings parseServeSettings(const std::vector<std::string> &args, const Environment &env);

// The --database setting alone (for the keys commands): from args, else the
// environment, else the default. Removes it from args.
std::string takeDatabaseSetting(std::vector<std::string> &args, const Environment &env);

// The --key-secret-file setting alone (for the keys and migrate commands), as
// takeDatabaseSetting does; the default lies beside the database.
std::string takeKeySecretSetting(
    std::vector<std::string> &args, const Environment &env, const std::string &database);

// "host:port" or "[v6]:port" into address and port.
void parseListen(const std::string &text, HttpServerOptions &options);

// The public URL without a trailing slash, checked.
std::string checkedPublicUrl(const std::string &text);

// Help text for the command line.
std::string usageText();

// The OPTIONS entries of the man page, in roff, from the same table as the
// help text (vessaro-server --help-man; the build puts them in the page).
std::string manPageOptions();

} // namespace vessaro::server
