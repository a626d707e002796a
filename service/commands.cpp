#include "admin_commands.h"

#include "admin/html.h"
#include "api/keys.h"
#include "api/url_check.h"
#include "database_opening.h"
#include "settings.h"
#include "store/admin_store.h"
#include "store/database_copy.h"
#include "store/sqlite/sqlite_store.h"
#include "store/store_factory.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>

namespace vessaro::server {

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitBadSettings = 2;

// "--name VALUE" or "--name=VALUE" for the names given; the rest stays in args.
std::map<std::string, std::string> takeOptions(std::vector<std::string> &args, std::vector<std::string> names)
{
    std::map<std::string, std::string> values;
    for (std::size_t i = 0; i < args.size();) {
        bool taken = false;
        for (const std::string &name : names) {
            if (args[i] == name) {
                if (i + 1 >= args.size())
                    throw SettingsError("The setting " + name + " needs a value.");
                values[name] = args[i + 1];
                args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
                taken = true;
            } else if (args[i].starts_with(name + "=")) {
                values[name] = args[i].substr(name.size() + 1);
                args.erase(args.begin() + long(i));
                taken = true;
            }
            if (taken)
                break;
        }
        if (!taken) {
            if (args[i].starts_with("--"))
                throw SettingsError("Unknown setting \"" + args[i] + "\"; see vessaro-server --help.");
            ++i;
        }
    }
    return values;
}

// Links, block and backup neither make a database nor use the key secret.
std::unique_ptr<AdminStore> openExistingAdmin(const std::string &database, const std::string &key_secret_file)
{
    return openDatabase(database, key_secret_file, Creation::Refused, KeySecretUse::NotNeeded).admin;
}

const char *stateName(LinkState state)
{
    switch (state) {
    case LinkState::Disabled:
        return "disabled";
    case LinkState::Deleted:
        return "deleted";
    default:
        return "active";
    }
}

std::string hostArgument(const std::string &text)
{
    const std::string host = normalisedHostOf("http://" + text + "/");
    if (host.empty())
        throw SettingsError("\"" + text + "\" is not a host name.");
    return host;
}

} // namespace

int linksCommand(std::vector<std::string> args)
{
    const std::string database = takeDatabaseSetting(args, processEnvironment());
    const std::string secretFile = takeKeySecretSetting(args, processEnvironment(), database);
    auto options = takeOptions(args, { "--code", "--key", "--host", "--limit", "--reason" });
    if (args.empty())
        throw SettingsError("Say which links command: list, show, disable, enable or delete.");
    const std::string command = args[0];
    if (command == "list") {
        if (args.size() != 1)
            throw SettingsError("links list takes only --code, --key, --host and --limit.");
        LinkQuery query;
        query.code = options["--code"];
        query.limit = 100;
        auto number = [](const std::string &name, const std::string &text) {
            std::int64_t v = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (ec != std::errc() || end != text.data() + text.size() || v <= 0)
                throw SettingsError(
                    "The setting " + name + " must be a positive number, not \"" + text + "\".");
            return v;
        };
        if (options.count("--key"))
            query.key_id = number("--key", options["--key"]);
        if (options.count("--host"))
            query.host = hostArgument(options["--host"]);
        if (options.count("--limit"))
            query.limit = int(std::min<std::int64_t>(number("--limit", options["--limit"]), 100000));
        auto store = openExistingAdmin(database, secretFile);
        const LinkPage page = store->links(query);
        std::printf("%-8s %-8s %-6s %-16s %8s %-16s %s\n", "CODE", "STATE", "KEY", "CREATED (UTC)", "VISITS",
            "LAST VISIT (UTC)", "LONG URL");
        for (const AdminLink &a : page.links)
            std::printf("%-8s %-8s %-6lld %-16s %8lld %-16s %s\n", a.link.code.c_str(), stateName(a.state),
                (long long)a.link.key_id, admin::dateTime(a.link.created).c_str(), (long long)a.link.visits,
                a.link.last_visit ? admin::dateTime(*a.link.last_visit).c_str() : "-",
                a.link.long_url.c_str());
        if (page.more)
            std::fprintf(stderr, "More links follow; narrow the search or raise --limit.\n");
        return 0;
    }
    if (args.size() != 2)
        throw SettingsError("links " + command + " takes one code.");
    const std::string code = args[1];
    if (command == "show") {
        auto store = openExistingAdmin(database, secretFile);
        const auto a = store->link(code);
        if (!a) {
            std::fprintf(stderr, "vessaro-server: there is no link %s.\n", code.c_str());
            return kExitFailure;
        }
        std::printf(
            "code: %s\nlong URL: %s\nkey: %lld (%s)\ncreated: %s\nvisits: %lld\nlast visit: %s\nstate: "
            "%s%s%s\nvisits per day (UTC):\n",
            a->link.code.c_str(), a->link.long_url.c_str(), (long long)a->link.key_id, a->key_label.c_str(),
            admin::dateTime(a->link.created).c_str(), (long long)a->link.visits,
            a->link.last_visit ? admin::dateTime(*a->link.last_visit).c_str() : "-", stateName(a->state),
            a->reason.empty() ? "" : ": ", a->reason.c_str());
        for (const DayVisits &d : store->dailyVisits(code, std::int64_t(std::time(nullptr)) / 86400 - 29))
            std::printf("  %s %lld\n", admin::dayDate(d.day).c_str(), (long long)d.visits);
        return 0;
    }
    LinkState state;
    if (command == "disable")
        state = LinkState::Disabled;
    else if (command == "enable")
        state = LinkState::Active;
    else if (command == "delete")
        state = LinkState::Deleted;
    else
        throw SettingsError(
            "Unknown links command \"" + command + "\": use list, show, disable, enable or delete.");
    auto store = openExistingAdmin(database, secretFile);
    if (!store->setLinkState(code, state, options["--reason"])) {
        std::fprintf(stderr, "vessaro-server: there is no link %s (or it was deleted).\n", code.c_str());
        return kExitFailure;
    }
    // Running servers see it before their next request (the change is counted with it).
    std::fprintf(stderr, "Link %s %s.\n", code.c_str(),
        state == LinkState::Active ? "enabled" : (state == LinkState::Disabled ? "disabled" : "deleted"));
    return 0;
}

int blockCommand(std::vector<std::string> args)
{
    const std::string database = takeDatabaseSetting(args, processEnvironment());
    const std::string secretFile = takeKeySecretSetting(args, processEnvironment(), database);
    auto options = takeOptions(args, { "--reason" });
    if (args.empty())
        throw SettingsError("Say which block command: add, list or remove.");
    const std::string command = args[0];
    if (command == "list") {
        if (args.size() != 1)
            throw SettingsError("block list takes no arguments.");
        auto store = openExistingAdmin(database, secretFile);
        std::printf("%-40s %-16s %s\n", "HOST", "SINCE (UTC)", "REASON");
        for (const BlockedHost &b : store->blockedHosts())
            std::printf(
                "%-40s %-16s %s\n", b.host.c_str(), admin::dateTime(b.created).c_str(), b.reason.c_str());
        return 0;
    }
    if (args.size() != 2)
        throw SettingsError("block " + command + " takes one host.");
    const std::string host = hostArgument(args[1]);
    auto store = openExistingAdmin(database, secretFile);
    if (command == "add") {
        const std::int64_t disabled = store->blockHost(host, options["--reason"]);
        std::fprintf(stderr, "Host %s blocked; %lld links disabled.\n", host.c_str(), (long long)disabled);
        return 0;
    }
    if (command == "remove") {
        if (!store->unblockHost(host)) {
            std::fprintf(stderr, "vessaro-server: %s is not blocked.\n", host.c_str());
            return kExitFailure;
        }
        std::fprintf(stderr, "Host %s unblocked; its disabled links stay disabled.\n", host.c_str());
        return 0;
    }
    throw SettingsError("Unknown block command \"" + command + "\": use add, list or remove.");
}

int backupCommand(std::vector<std::string> args)
{
    const std::string database = takeDatabaseSetting(args, processEnvironment());
    const std::string secretFile = takeKeySecretSetting(args, processEnvironment(), database);
    if (args.size() != 1)
        throw SettingsError("backup takes one file name.");
    if (!database.starts_with("sqlite:")) {
        std::fprintf(stderr,
            "vessaro-server: a PostgreSQL database is backed up with pg_dump, e.g. "
            "pg_dump -Fc -f vessaro.dump DATABASE-URL.\n");
        return kExitBadSettings;
    }
    auto store = openExistingAdmin(database, secretFile);
    store->backup(args[0]);
    std::fprintf(stderr, "Backup written to %s.\n", args[0].c_str());
    return 0;
}

int restoreCommand(std::vector<std::string> args)
{
    const std::string database = takeDatabaseSetting(args, processEnvironment());
    takeKeySecretSetting(args, processEnvironment(), database); // the backup's keys need the same file
    if (args.size() != 1)
        throw SettingsError("restore takes one file name, a backup made by backup.");
    if (!database.starts_with("sqlite:")) {
        std::fprintf(stderr,
            "vessaro-server: a PostgreSQL database is restored with pg_restore, e.g. "
            "pg_restore -d DATABASE-URL vessaro.dump.\n");
        return kExitBadSettings;
    }
    const std::string path = database.substr(std::string_view("sqlite:").size());
    try {
        const std::int64_t links = restoreSqliteDatabase(args[0], path);
        std::fprintf(
            stderr, "Restored %s from %s: %lld links.\n", path.c_str(), args[0].c_str(), (long long)links);
        return 0;
    } catch (const RestoreRefused &e) {
        std::fprintf(stderr, "vessaro-server: nothing was restored: %s.\n", e.what());
        return kExitFailure;
    }
}

int copyCommand(std::vector<std::string> args)
{
    auto options = takeOptions(args, { "--from", "--to", "--key-secret-file" });
    if (!args.empty() || !options.count("--from") || !options.count("--to"))
        throw SettingsError("copy takes --from DB and --to DB (sqlite:PATH or postgresql://...).");
    if (options["--from"] == options["--to"])
        throw SettingsError("copy needs two different databases.");
    // The digests are copied as they are: both databases go with the one secret.
    std::string secretFile = defaultKeySecretFile(options["--from"]);
    if (options.count("--key-secret-file"))
        secretFile = options["--key-secret-file"];
    else if (auto file = processEnvironment()("VESSARO_KEY_SECRET_FILE"))
        secretFile = *file;
    // The source must exist; the target may be made by the copy.
    auto from = openDatabase(options["--from"], secretFile, Creation::Refused, KeySecretUse::NotNeeded).admin;
    auto to = openDatabase(options["--to"], secretFile, Creation::Allowed, KeySecretUse::NotNeeded).admin;
    // The keys go with the secret they were made with, and so does its check.
    if (const auto check = from->keySecretCheck(); check && to->recordKeySecretCheck(*check) != *check) {
        std::fprintf(stderr,
            "vessaro-server: the target's keys are made with another key secret than the source's; copy to "
            "an "
            "empty database.\n");
        return kExitFailure;
    }
    copyRows(*from, *to, [](const std::string &table, std::int64_t rows) {
        std::fprintf(stderr, "\rcopying %s: %lld rows", table.c_str(), (long long)rows);
    });
    std::fprintf(stderr, "\n");
    const auto source = summarise(*from);
    const auto target = summarise(*to);
    bool same = true;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const bool match = source[i].rows == target[i].rows && source[i].checksum == target[i].checksum;
        same = same && match;
        std::printf("%-14s %10lld rows  checksum %s  %s\n", source[i].table.c_str(),
            (long long)source[i].rows, source[i].checksum.substr(0, 16).c_str(),
            match ? "same" : "DIFFERENT in the target");
    }
    if (!same) {
        // The first copy may run while the source still serves: then this is
        // expected, and the copy run again once it is stopped settles it.
        std::fprintf(stderr,
            "vessaro-server: the databases differ: the source changed during the copy (stop the service "
            "writing to it and run the same copy again; it copies only what changed), or the target holds "
            "rows the source does not (copy to an empty database).\n");
        return kExitFailure;
    }
    std::fprintf(stderr, "Copied; both databases hold the same rows.\n");
    return 0;
}

} // namespace vessaro::server
