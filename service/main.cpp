// vessaro-server: the URL-shortening service the Vessaro client speaks to.
#include "admin/admin_service.h"
#include "admin/html.h"
#include "admin_commands.h"
#include "api/codes.h"
#include "api/keys.h"
#include "api/service.h"
#include "database_opening.h"
#include "http/http_server.h"
#include "settings.h"
#include "store/admin_store.h"
#include "store/store_factory.h"
#include "version.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <pthread.h>

using namespace vessaro::server;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitBadSettings = 2;

// A label as text a terminal shows and does not obey: control characters
// (C0, DEL and, in UTF-8, C1) are written as escapes, e.g. ESC as \x1b.
std::string printable(std::string_view label)
{
    std::string text;
    char escape[8];
    for (std::size_t i = 0; i < label.size(); ++i) {
        const auto c = static_cast<unsigned char>(label[i]);
        const auto next = i + 1 < label.size() ? static_cast<unsigned char>(label[i + 1]) : 0;
        if (c < 0x20 || c == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\x%02x", unsigned(c));
            text += escape;
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(next));
            text += escape;
            ++i;
        } else {
            text += char(c);
        }
    }
    return text;
}

// The project's version (ASCII, in the client's UTF-16 header).
std::string version()
{
    std::string text;
    for (const char16_t c : std::u16string_view(vessaro::build::Version))
        text.push_back(char(c));
    return text;
}

int serve(const std::vector<std::string> &args)
{
    const ServeSettings settings = parseServeSettings(args, processEnvironment());

    // Signals are taken by sigwait below, on this thread only.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    OpenedDatabase opened = openDatabase(settings.database, settings.key_secret_file, Creation::Allowed,
        KeySecretUse::Needed, settings.sqlite);
    std::unique_ptr<Store> store = std::move(opened.store);
    std::unique_ptr<AdminStore> adminStore = std::move(opened.admin);
    ServiceConfig config = settings.service;
    config.key_secret = std::move(opened.key_secret);
    config.admin_store = adminStore.get();
    Service service(*store, config);
    HttpServer server(service, settings.http);
    AdminConfig adminConfig;
    adminConfig.secure_cookies = settings.service.public_url.starts_with("https:");
    adminConfig.key_failures_per_minute = settings.service.key_failures_per_minute;
    adminConfig.key_failures_per_minute_total = settings.service.key_failures_per_minute_total;
    adminConfig.listen_address = settings.admin.address;
    adminConfig.host_names = settings.admin_host_names;
    adminConfig.key_secret = config.key_secret;
    AdminService admin(*adminStore, *store, service, adminConfig);
    HttpServer adminServer(admin, settings.admin);
    for (auto [listener, options] :
        { std::pair { &server, &settings.http }, std::pair { &adminServer, &settings.admin } }) {
        try {
            listener->bind();
        } catch (const boost::system::system_error &e) {
            std::fprintf(stderr, "vessaro-server: cannot listen on %s port %u: %s.\n",
                options->address.c_str(), unsigned(options->port), e.code().message().c_str());
            return kExitFailure;
        }
    }
    if (settings.http.port == 0 && service.publicUrl().ends_with(":0"))
        service.setPublicUrl(
            service.publicUrl().substr(0, service.publicUrl().size() - 1) + std::to_string(server.port()));
    server.start();
    adminServer.start();
    std::fprintf(stderr, "event=listening address=%s port=%u public_url=%s threads=%u\n",
        settings.http.address.c_str(), unsigned(server.port()), service.publicUrl().c_str(),
        settings.http.threads);
    std::fprintf(stderr, "event=admin_listening address=%s port=%u\n", settings.admin.address.c_str(),
        unsigned(adminServer.port()));

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::fprintf(stderr, "event=stopping signal=%s\n", signal == SIGTERM ? "SIGTERM" : "SIGINT");
    // Requests under way get four seconds; the commits and the visit counts
    // fit in what is left of the five.
    adminServer.stop(std::chrono::milliseconds(1000));
    admin.stop();
    server.stop(std::chrono::milliseconds(3000));
    const bool flushed = service.stop();
    std::fprintf(stderr, "event=stopped visits_written=%s\n", flushed ? "yes" : "no");
    return flushed ? 0 : kExitFailure;
}

int keys(std::vector<std::string> args)
{
    const std::string database = takeDatabaseSetting(args, processEnvironment());
    const std::string secretFile = takeKeySecretSetting(args, processEnvironment(), database);
    if (args.empty())
        throw SettingsError("Say which keys command: add, list, revoke or rate.");
    const std::string command = args[0];
    if (command == "add") {
        std::string label;
        bool adminKey = false;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--label" && i + 1 < args.size())
                label = args[++i];
            else if (args[i].starts_with("--label="))
                label = args[i].substr(8);
            else if (args[i] == "--admin")
                adminKey = true;
            else
                throw SettingsError("keys add takes only --admin and --label TEXT.");
        }
        auto [store, admin, secret]
            = openDatabase(database, secretFile, Creation::Allowed, KeySecretUse::Needed);
        const std::string key = newKey();
        if (adminKey) {
            const AdminKey record = admin->addAdminKey(keyDigest(secret, key), key.substr(8), label);
            std::printf("%s\n", key.c_str());
            std::fprintf(stderr,
                "Admin key %lld added: it signs in to the admin page and shortens nothing. It is "
                "shown only this once: keep it.\n",
                (long long)record.id);
            return 0;
        }
        const KeyRecord record = store->addKey(keyDigest(secret, key), key.substr(8), label);
        std::printf("%s\n", key.c_str());
        std::fprintf(stderr, "Key %lld added. It is shown only this once: keep it.\n", (long long)record.id);
        return 0;
    }
    if (command == "list") {
        if (args.size() != 1)
            throw SettingsError("keys list takes no arguments.");
        auto [store, admin, secret]
            = openDatabase(database, secretFile, Creation::Refused, KeySecretUse::NotNeeded);
        std::printf("%-6s %-12s %-17s %-17s %-14s %s\n", "ID", "KEY", "CREATED (UTC)", "REVOKED (UTC)",
            "RATE", "LABEL");
        for (const KeyRecord &k : store->listKeys()) {
            std::string rate = "default";
            if (k.rate_per_second)
                rate = std::to_string(*k.rate_per_second).substr(0, 6) + "/s";
            std::printf("%-6lld ********%-4s %-17s %-17s %-14s %s\n", (long long)k.id, k.last_two.c_str(),
                admin::dateTime(k.created).c_str(), k.revoked ? admin::dateTime(*k.revoked).c_str() : "-",
                rate.c_str(), printable(k.label).c_str());
        }
        const auto adminKeys = admin->adminKeys();
        if (!adminKeys.empty())
            std::printf("\nAdmin keys (revoke with keys revoke --admin ID):\n");
        for (const AdminKey &k : adminKeys)
            std::printf("%-6lld ********%-4s %-17s %-17s %-14s %s\n", (long long)k.id, k.last_two.c_str(),
                admin::dateTime(k.created).c_str(), k.revoked ? admin::dateTime(*k.revoked).c_str() : "-",
                "-", printable(k.label).c_str());
        return 0;
    }
    auto keyId = [&](const std::string &text) {
        try {
            std::size_t used = 0;
            const long long id = std::stoll(text, &used);
            if (used == text.size() && id > 0)
                return std::int64_t(id);
        } catch (const std::exception &) {
        }
        throw SettingsError("A key id is a positive number, as keys list shows it, not \"" + text + "\".");
    };
    if (command == "revoke") {
        const bool adminKey = std::erase(args, "--admin") > 0;
        if (args.size() != 2)
            throw SettingsError("keys revoke takes one key id (and --admin for an admin key).");
        const std::int64_t id = keyId(args[1]);
        auto [store, admin, secret]
            = openDatabase(database, secretFile, Creation::Refused, KeySecretUse::NotNeeded);
        if (adminKey ? !admin->revokeAdminKey(id) : !store->revokeKey(id)) {
            std::fprintf(stderr, "vessaro-server: there is no key %lld.\n", (long long)id);
            return kExitFailure;
        }
        std::fprintf(stderr, "Key %lld revoked.\n", (long long)id);
        return 0;
    }
    if (command == "rate") {
        if (args.size() < 3 || args.size() > 4)
            throw SettingsError("keys rate takes a key id, a rate (or \"default\") and optionally a burst.");
        const std::int64_t id = keyId(args[1]);
        std::optional<double> rate;
        std::optional<double> burst;
        auto positive = [](const std::string &text) {
            if (auto rate = rateFromText(text))
                return *rate;
            throw SettingsError(std::string("A rate or burst is ") + kRateRule + ", not \"" + text + "\".");
        };
        if (args[2] != "default") {
            rate = positive(args[2]);
            if (args.size() == 4)
                burst = positive(args[3]);
        }
        auto store = openDatabase(database, secretFile, Creation::Refused, KeySecretUse::NotNeeded).store;
        if (!store->setKeyRate(id, rate, burst)) {
            std::fprintf(stderr, "vessaro-server: there is no key %lld.\n", (long long)id);
            return kExitFailure;
        }
        return 0;
    }
    throw SettingsError("Unknown keys command \"" + command + "\": use add, list, revoke or rate.");
}

} // namespace

int main(int argc, char *argv[])
{
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
            std::fputs(usageText().c_str(), args.empty() ? stderr : stdout);
            return args.empty() ? kExitBadSettings : 0;
        }
        // Not in --help: the build writes it into the man page.
        if (args[0] == "--help-man") {
            std::fputs(manPageOptions().c_str(), stdout);
            return 0;
        }
        if (args[0] == "--version") {
            std::printf("vessaro-server %s\n", version().c_str());
            return 0;
        }
        const std::string command = args[0];
        args.erase(args.begin());
        if (command == "serve")
            return serve(args);
        if (command == "keys")
            return keys(args);
        if (command == "links")
            return linksCommand(args);
        if (command == "block")
            return blockCommand(args);
        if (command == "backup")
            return backupCommand(args);
        if (command == "restore")
            return restoreCommand(args);
        if (command == "copy")
            return copyCommand(args);
        if (command == "migrate") {
            const std::string database = takeDatabaseSetting(args, processEnvironment());
            const std::string secretFile = takeKeySecretSetting(args, processEnvironment(), database);
            if (!args.empty())
                throw SettingsError("migrate takes only --database and --key-secret-file.");
            auto store = openDatabase(database, secretFile, Creation::Allowed, KeySecretUse::Needed).store;
            std::fprintf(stderr, "Schema version %d.\n", store->schemaVersion());
            return 0;
        }
        throw SettingsError("Unknown command \"" + command + "\"; see vessaro-server --help.");
    } catch (const SettingsError &e) {
        std::fprintf(stderr, "vessaro-server: %s\n", e.what());
        return kExitBadSettings;
    } catch (const std::invalid_argument &e) {
        std::fprintf(stderr, "vessaro-server: %s\n", e.what());
        return kExitBadSettings;
    } catch (const StoreUnavailable &e) {
        std::fprintf(stderr, "vessaro-server: the database cannot be used: %s.\n", e.what());
        return kExitFailure;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vessaro-server: %s.\n", e.what());
        return kExitFailure;
    }
}
