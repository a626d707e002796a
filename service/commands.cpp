/*
 * Turns a command word and its arguments into one handler call and a process exit code. Each
 * handler works on its own copy of the arguments: it takes out the options it knows, checks the
 * words that are left, opens the database and does its work through the store. Wrong usage is
 * thrown as SettingsError for the caller of runCommand, while a refusal that comes from the data,
 * such as an unknown id, is printed and returned as kExitFailure. Results go to stdout and remarks
 * to stderr, so output can be piped. Changes to keys, links and blocked hosts carry an Actor
 * naming who ran the command.
 */
#include "commands.h"

#include "admin/csv.h"
#include "admin/html.h"
#include "api/keys.h"
#include "api/numbers.h"
#include "api/own_links.h"
#include "api/url_check.h"
#include "database_opening.h"
#include "server.h"
#include "settings.h"
#include "store/admin_store.h"
#include "store/database_copy.h"
#include "store/sqlite/sqlite_store.h"
#include "store/store_factory.h"
#include "url/url_display.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

namespace vessaro::server {

namespace {

// "--name VALUE" or "--name=VALUE" for the names given; the rest stays in args.
std::map<std::string, std::string> takeOptions(std::vector<std::string> &args, std::vector<std::string> names)
{
    // The index moves on only past an argument that stays, because erasing a taken one brings the
    // next into its place. From { "list", "--limit", "5" } this makes { --limit: 5 } and leaves {
    // "list" }. An option given twice keeps its later value.
    std::map<std::string, std::string> values;
    for (std::size_t i = 0; i < args.size();) {
        bool taken = false;
        for (const std::string &name : names) {
            if (args[i] == name) {
                // The next argument is the value whatever it looks like, so a reason may begin
                // with dashes; only a name standing last has no value.
                if (i + 1 >= args.size())
                    throw SettingsError("The setting " + name + " needs a value.");
                values[name] = args[i + 1];
                args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
                taken = true;
            } else if (args[i].starts_with(name + "=")) {
                // The extra one skips the equals sign. "--reason=" gives an empty value, which
                // still counts as given when a handler asks options.count().
                values[name] = args[i].substr(name.size() + 1);
                args.erase(args.begin() + long(i));
                taken = true;
            }
            if (taken)
                break;
        }
        if (!taken) {
            // Flags without a value, such as --csv, have to be erased by the handler before this
            // runs, or they are refused here. A word without two leading dashes stays as a
            // positional argument.
            if (args[i].starts_with("--"))
                throw SettingsError("Unknown setting \"" + args[i] + "\"; see vessaro-server --help.");
            ++i;
        }
    }
    return values;
}

// The database a command names with --database and --key-secret-file (or
// their environment variables), taken out of its arguments.
struct NamedDatabase
{
    explicit NamedDatabase(std::vector<std::string> &args)
        : database(takeDatabaseSetting(args, processEnvironment()))
        , key_secret_file(takeKeySecretSetting(args, processEnvironment(), database))
    {
    }
    // Migrated; refused when it does not exist; the key secret neither read nor made.
    OpenedDatabase existing() const
    {
        return openDatabase(database, key_secret_file, Creation::Refused, KeySecretUse::NotNeeded);
    }
    // Migrated, made when it does not exist, with the key secret its keys are made with.
    OpenedDatabase madeIfMissing() const
    {
        return openDatabase(database, key_secret_file, Creation::Allowed, KeySecretUse::Needed);
    }

    // Must stay declared before key_secret_file: members are initialised in this order, and the
    // constructor hands database to the call that makes the second one.
    std::string database;
    std::string key_secret_file;
};

// The stored state, as links show prints it. links list prints the condition instead, which is
// worked out with the current time.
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
    // Wrapped as a URL, the text is parsed and normalised by the function that works on URLs.
    // Blocking, unblocking and links list --host share this, so one host is spelt alike in each of
    // them. An empty answer means no host could be read.
    const std::string host = normalisedHostOf("http://" + text + "/");
    if (host.empty())
        throw SettingsError("\"" + text + "\" is not a host name.");
    return host;
}

// A label as text a terminal shows and does not obey: control characters
// (C0, DEL and, in UTF-8, C1) are written as escapes, e.g. ESC as \x1b.
std::string printable(std::string_view label)
{
    std::string text;
    char escape[8];
    for (std::size_t i = 0; i < label.size(); ++i) {
        const auto c = static_cast<unsigned char>(label[i]);
        // At the last byte next is 0, so a lone 0xc2 at the end matches no escape and nothing is
        // read past the label.
        const auto next = i + 1 < label.size() ? static_cast<unsigned char>(label[i + 1]) : 0;
        if (c < 0x20 || c == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\x%02x", unsigned(c));
            text += escape;
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(next));
            text += escape;
            // The second byte is already in the escape; without this step it would be copied raw
            // as well.
            ++i;
        } else {
            // Bytes of other UTF-8 characters go through one by one and unchanged, so accented
            // letters and other scripts stay readable.
            text += char(c);
        }
    }
    return text;
}

// Who runs a command, as the audit log names them: the OS user, and under
// sudo the user who called it (the packaged service's commands all run as
// the vessaro user).
Actor commandLineActor()
{
    Actor by;
    by.source = AuditSource::CommandLine;
    by.address = "local";
    // The effective user is the one whose rights the command runs with; the user behind sudo is
    // added below.
    const uid_t uid = geteuid();
    // getpwuid answers null for a user id with no account entry, which is common in containers;
    // the name is then the number, e.g. "uid 1000".
    if (const passwd *user = getpwuid(uid))
        by.name = user->pw_name;
    else
        by.name = "uid " + std::to_string(uid);
    // Nothing is added when the variable is unset, empty or names the same user. Otherwise the
    // name reads like "vessaro (sudo by operator)".
    if (const char *caller = std::getenv("SUDO_USER"); caller && *caller && by.name != caller)
        by.name += std::string(" (sudo by ") + caller + ")";
    return by;
}

// The word after the command's name (keys add, links list, ...).
std::string subcommand(const std::vector<std::string> &args, const char *which)
{
    // The word is returned but stays in args, so the handlers' size checks count it: "links show
    // CODE" has size 2 and its code is args[1].
    if (args.empty())
        throw SettingsError(std::string("Say which ") + which + ".");
    return args[0];
}

// Backup and restore are SQLite's: PostgreSQL has tools of its own, which the
// refusal names. True when refused.
bool refusedUnlessSqlite(const std::string &database, const char *instead)
{
    // Anything without the sqlite: prefix is treated as PostgreSQL. The text in instead finishes
    // the sentence printed below, so it has to begin like "backed up with ...".
    if (database.starts_with("sqlite:"))
        return false;
    std::fprintf(stderr, "vessaro-server: a PostgreSQL database is %s.\n", instead);
    return true;
}

// Runs the service until SIGTERM or SIGINT, then stops it. The exit code tells whether the visits
// still in memory were written.
int serveCommand(std::vector<std::string> args)
{
    const ServeSettings settings = parseServeSettings(args, processEnvironment());

    // Signals are taken by sigwait below, on this thread only.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Has to come before the Server is made: a new thread inherits the signal mask of the one that
    // starts it. A thread started earlier would still take SIGTERM with its default action, which
    // ends the process before stop() can write the pending visits.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the client has closed then fails with an error on that write instead
    // of ending the whole process.
    std::signal(SIGPIPE, SIG_IGN);

    Server server(settings);
    server.start();
    std::fprintf(stderr, "event=listening address=%s port=%u public_url=%s threads=%u\n",
        settings.http.address.c_str(), unsigned(server.port()), server.service().publicUrl().c_str(),
        settings.http.threads);
    std::fprintf(stderr, "event=admin_listening address=%s port=%u\n", settings.admin.address.c_str(),
        unsigned(server.adminPort()));

    int signal = 0;
    // Blocks until one of the two signals is there. One that came during start-up was kept pending
    // by the mask and is taken here at once.
    sigwait(&stopSignals, &signal);
    // The set holds just two signals, so what is not SIGTERM is SIGINT.
    std::fprintf(stderr, "event=stopping signal=%s\n", signal == SIGTERM ? "SIGTERM" : "SIGINT");
    // False means the last write of the visits failed; it becomes kExitFailure, so that a service
    // manager sees the stop was not clean.
    const bool flushed = server.stop();
    std::fprintf(stderr, "event=stopped visits_written=%s\n", flushed ? "yes" : "no");
    return flushed ? kExitOk : kExitFailure;
}

// A key's id as keys list shows it. Read as it always was (by std::stoll):
// white space and a plus sign may stand before the digits.
std::int64_t keyId(const std::string &text)
{
    std::string_view digits(text);
    // The cast matters: std::isspace is undefined for a negative char, which a byte above 0x7f is
    // where char is signed.
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front())))
        digits.remove_prefix(1);
    // A single plus is dropped, after the white space: " +7" is read as 7.
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (const auto id = parseNumber<std::int64_t>(digits, 1))
        return *id;
    throw SettingsError("A key id is a positive number, as keys list shows it, not \"" + text + "\".");
}

int keysCommand(std::vector<std::string> args)
{
    // Made first because it takes the database settings out of args; what remains begins with the
    // subcommand.
    const NamedDatabase named(args);
    const std::string command = subcommand(args, "keys command: add, list, revoke or rate");
    if (command == "add") {
        std::string label;
        bool adminKey = false;
        for (std::size_t i = 1; i < args.size(); ++i) {
            // A --label standing last, with no value, fails this test and the two after it, and so
            // ends in the error below.
            if (args[i] == "--label" && i + 1 < args.size())
                label = args[++i];
            else if (args[i].starts_with("--label="))
                label = args[i].substr(8);
            else if (args[i] == "--admin")
                adminKey = true;
            else
                throw SettingsError("keys add takes only --admin and --label TEXT.");
        }
        // The one keys command that may make the database and that needs the key secret, since the
        // digest is computed with it. The three names bind to the members of OpenedDatabase by
        // position, so reordering that struct changes what they mean.
        auto [store, admin, secret] = named.madeIfMissing();
        const std::string key = newKey();
        const Actor by = commandLineActor();
        if (adminKey) {
            // The store is not given the key, only its digest and what follows its first eight
            // characters. The line printed next is therefore the one chance to see the whole key.
            const AdminKey record = admin->addAdminKey(keyDigest(secret, key), key.substr(8), label, &by);
            // The key stands alone on stdout and the explanation goes to stderr, so a script can
            // capture the key by itself.
            std::printf("%s\n", key.c_str());
            std::fprintf(stderr,
                "Admin key %lld added: it signs in to the admin page and shortens nothing. It is "
                "shown only this once: keep it.\n",
                (long long)record.id);
            return kExitOk;
        }
        const KeyRecord record = store->addKey(keyDigest(secret, key), key.substr(8), label, &by);
        std::printf("%s\n", key.c_str());
        std::fprintf(stderr, "Key %lld added. It is shown only this once: keep it.\n", (long long)record.id);
        return kExitOk;
    }
    if (command == "list") {
        if (args.size() != 1)
            throw SettingsError("keys list takes no arguments.");
        auto [store, admin, secret] = named.existing();
        // Ordinary and admin keys are printed through one function so that both lists line up
        // under the same header.
        const auto row = [](std::int64_t id, const std::string &lastTwo, std::int64_t created,
                             const std::optional<std::int64_t> &revoked, const std::string &rate,
                             const std::string &label) {
            std::printf("%-6lld ********%-4s %-17s %-17s %-14s %s\n", (long long)id, lastTwo.c_str(),
                admin::dateTime(created).c_str(), revoked ? admin::dateTime(*revoked).c_str() : "-",
                rate.c_str(), printable(label).c_str());
        };
        // The widths have to match those in row: the KEY column's 12 are eight asterisks and the
        // four of %-4s.
        std::printf("%-6s %-12s %-17s %-17s %-14s %s\n", "ID", "KEY", "CREATED (UTC)", "REVOKED (UTC)",
            "RATE", "LABEL");
        for (const KeyRecord &k : store->listKeys()) {
            // Shown for a key that has no rate of its own.
            std::string rate = "default";
            if (k.rate_per_second)
                rate = std::to_string(*k.rate_per_second).substr(0, 6) + "/s";
            row(k.id, k.last_two, k.created, k.revoked, rate, k.label);
        }
        const auto adminKeys = admin->adminKeys();
        if (!adminKeys.empty())
            std::printf("\nAdmin keys (revoke with keys revoke --admin ID):\n");
        for (const AdminKey &k : adminKeys)
            row(k.id, k.last_two, k.created, k.revoked, "-", k.label);
        return kExitOk;
    }
    if (command == "revoke") {
        // Erasing the flag wherever it stands leaves the command and the id: "keys revoke --admin
        // 3" becomes { "revoke", "3" }. The flag decides whether the id is looked up among the
        // admin keys or the ordinary ones.
        const bool adminKey = std::erase(args, "--admin") > 0;
        if (args.size() != 2)
            throw SettingsError("keys revoke takes one key id (and --admin for an admin key).");
        const std::int64_t id = keyId(args[1]);
        auto [store, admin, secret] = named.existing();
        const Actor by = commandLineActor();
        if (adminKey ? !admin->revokeAdminKey(id, &by) : !store->revokeKey(id, &by)) {
            std::fprintf(stderr, "vessaro-server: there is no key %lld.\n", (long long)id);
            return kExitFailure;
        }
        std::fprintf(stderr, "Key %lld revoked.\n", (long long)id);
        return kExitOk;
    }
    if (command == "rate") {
        // The command word counts too: three words for an id and a rate, four with a burst.
        if (args.size() < 3 || args.size() > 4)
            throw SettingsError("keys rate takes a key id, a rate (or \"default\") and optionally a burst.");
        const std::int64_t id = keyId(args[1]);
        // Both stay empty for "default"; with a rate and no burst, only burst does. setKeyRate is
        // handed the empty values as they are.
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
        // Only the store is kept from what was opened; the rest of the temporary OpenedDatabase
        // goes at the end of this statement.
        auto store = named.existing().store;
        const Actor by = commandLineActor();
        if (!store->setKeyRate(id, rate, burst, &by)) {
            std::fprintf(stderr, "vessaro-server: there is no key %lld.\n", (long long)id);
            return kExitFailure;
        }
        return kExitOk;
    }
    throw SettingsError("Unknown keys command \"" + command + "\": use add, list, revoke or rate.");
}

int migrateCommand(std::vector<std::string> args)
{
    const NamedDatabase named(args);
    if (!args.empty())
        throw SettingsError("migrate takes only --database and --key-secret-file.");
    // Opening the database is what migrates it, so nothing more is to be done than to report the
    // version reached. A missing database is made here, with its key secret.
    auto store = named.madeIfMissing().store;
    std::fprintf(stderr, "Schema version %d.\n", store->schemaVersion());
    return kExitOk;
}

// What links disable, enable and delete do, and how they say it is done.
struct LinkAction
{
    const char *command;
    LinkState state;
    // Finishes the message "Link CODE ...".
    const char *done;
};

// linksCommand looks its word up here after add, list and show are dealt with, so a further change
// of state needs a row here and its name in the usage texts. Deleting is a change of state like
// the others, made through the same setLinkState call.
constexpr LinkAction kLinkActions[] = {
    { "disable", LinkState::Disabled, "disabled" },
    { "enable", LinkState::Active, "enabled" },
    { "delete", LinkState::Deleted, "deleted" },
};

// links add URL [--alias NAME] [--expires T] [--max-visits N] [--key ID]: by
// the API's rules; without --key the link is the operator's (operatorKeyId).
int addLink(const NamedDatabase &named, const std::string &url, std::map<std::string, std::string> &options)
{
    // Tells an option not given (nullopt) from one given empty, which is why count() is asked
    // before operator[] could add an empty entry. The view points into options, whose strings stay
    // in place while the map lives, even when other entries are added.
    const auto given = [&](const char *name) -> std::optional<std::string_view> {
        if (!options.count(name))
            return std::nullopt;
        return std::string_view(options[name]);
    };
    // Filled by readOwnLinkOptions, which answers an error for a bad value. This runs before the
    // database is opened, so a mistyped option never touches it.
    OwnLinkOptions own;
    if (const auto error = readOwnLinkOptions(given("--alias"), given("--expires"), given("--max-visits"),
            std::int64_t(std::time(nullptr)), own))
        throw SettingsError(error->message);
    auto store = named.existing().store;
    std::int64_t key = 0;
    if (options.count("--key"))
        key = keyId(options["--key"]);
    else
        key = operatorKeyId(*store);
    // The public URL, when the environment names it, keeps links to the service itself out.
    const auto made = makeLink(
        *store, key, url, own, processEnvironment()("VESSARO_PUBLIC_URL").value_or(""), commandLineActor());
    // makeLink answers either an ApiError or a MadeLink. A refusal of the link itself ends with
    // kExitFailure, unlike the bad options above, which throw SettingsError.
    if (const auto *error = std::get_if<ApiError>(&made)) {
        std::fprintf(stderr, "vessaro-server: %s (error %d)\n", error->message.c_str(), error->code);
        return kExitFailure;
    }
    const MadeLink &link = std::get<MadeLink>(made);
    std::printf("%s %s\n", link.code.c_str(), link.long_url.c_str());
    return kExitOk;
}

int linksCommand(std::vector<std::string> args)
{
    const NamedDatabase named(args);
    // Taken out before takeOptions, which would refuse it as unknown because it has no value.
    const bool csv = std::erase(args, "--csv") > 0;
    // The options of every links command are taken at once, before the command word is read, so
    // they may stand on either side of it. The checks below then refuse those that do not fit the
    // command; without them a misplaced option would be read and silently ignored.
    auto options = takeOptions(args,
        { "--code", "--key", "--host", "--contains", "--state", "--limit", "--reason", "--alias", "--expires",
            "--max-visits" });
    const std::string command = subcommand(args, "links command: add, list, show, disable, enable or delete");
    const bool ownOptions
        = options.count("--alias") || options.count("--expires") || options.count("--max-visits");
    if (ownOptions && command != "add")
        throw SettingsError("Only links add takes --alias, --expires and --max-visits.");
    if ((csv || options.count("--contains") || options.count("--state")) && command != "list")
        throw SettingsError("Only links list takes --contains, --state and --csv.");
    if (command == "add") {
        // --csv, --contains and --state were refused just above for anything but list, so only the
        // other misplaced options are left to check.
        if (args.size() != 2 || options.count("--code") || options.count("--host") || options.count("--limit")
            || options.count("--reason"))
            throw SettingsError(
                "links add takes one long URL and only --alias, --expires, --max-visits and --key.");
        return addLink(named, args[1], options);
    }
    if (command == "list") {
        if (args.size() != 1)
            throw SettingsError(
                "links list takes only --code, --key, --host, --contains, --state, --limit and --csv.");
        LinkQuery query;
        // operator[] adds an empty entry for an option not given. From then on count() says it is
        // there, so any test of whether an option was given has to come before such a read.
        query.code = options["--code"];
        query.contains = url::storedUrlText(options["--contains"]);
        // Taken once for the whole command: the search and the printed state use the same moment,
        // so a link expiring meanwhile is not matched as active and then shown as expired.
        query.now = std::int64_t(std::time(nullptr));
        if (options.count("--state")) {
            query.condition = conditionNamed(options["--state"]);
            if (!query.condition)
                throw SettingsError(
                    "The setting --state must be active, disabled, deleted, ended or expired, not \""
                    + options["--state"] + "\".");
        }
        // What the table shows without --limit; the CSV branch sets a page size of its own
        // instead.
        query.limit = 100;
        auto number = [](const std::string &name, const std::string &text) {
            if (const auto v = parseNumber<std::int64_t>(text, 1))
                return *v;
            throw SettingsError("The setting " + name + " must be a positive number, not \"" + text + "\".");
        };
        if (options.count("--key"))
            query.key_id = number("--key", options["--key"]);
        if (options.count("--host"))
            query.host = hostArgument(options["--host"]);
        auto store = named.existing().admin;
        if (csv) {
            // Every match unless --limit says fewer, a page at a time.
            std::int64_t left = options.count("--limit") ? number("--limit", options["--limit"])
                                                         : std::numeric_limits<std::int64_t>::max();
            // The size of one page, not of the result: left holds how many records may still be
            // written, and the largest 64-bit number stands for no limit.
            query.limit = 1000;
            std::fputs(admin::csvHeader().c_str(), stdout);
            while (left > 0) {
                const LinkPage page = store->links(query);
                for (const AdminLink &a : page.links) {
                    // With --limit 1500 the first page writes 1000 and leaves 500. The second
                    // writes 500 more, and its next record, if there is one, finds left at 0 and
                    // stops; the outer loop then ends as well.
                    if (left-- <= 0)
                        break;
                    std::fputs(admin::csvRecord(a, query.now).c_str(), stdout);
                }
                // Tested before the next step because links.back() needs a page with at least one
                // link, which more vouches for.
                if (!page.more)
                    break;
                // The next page is asked for by the last link of this one, not by a count of rows
                // to skip.
                query = query.after(page.links.back());
            }
            // stdout is buffered, so a full disk may show only when it is flushed; ferror also
            // catches a write that failed earlier. Either makes the export fail instead of passing
            // a cut file off as complete.
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitFailure;
        }
        // The smaller value is chosen in 64 bits before the cast: 5000000000 becomes 100000 and
        // cannot overflow the int.
        if (options.count("--limit"))
            query.limit = int(std::min<std::int64_t>(number("--limit", options["--limit"]), 100000));
        const LinkPage page = store->links(query);
        std::printf("%-8s %-8s %-6s %-16s %8s %-16s %s\n", "CODE", "STATE", "KEY", "CREATED (UTC)", "VISITS",
            "LAST VISIT (UTC)", "LONG URL");
        for (const AdminLink &a : page.links)
            std::printf("%-8s %-8s %-6lld %-16s %8lld %-16s %s\n", a.link.code.c_str(),
                conditionName(conditionOf(a, query.now)), (long long)a.link.key_id,
                admin::dateTime(a.link.created).c_str(), (long long)a.link.visits,
                a.link.last_visit ? admin::dateTime(*a.link.last_visit).c_str() : "-",
                a.link.long_url.c_str());
        // Sent to stderr so that the table on stdout holds nothing but links.
        if (page.more)
            std::fprintf(stderr, "More links follow; narrow the search or raise --limit.\n");
        return kExitOk;
    }
    if (args.size() != 2)
        throw SettingsError("links " + command + " takes one code.");
    const std::string code = args[1];
    if (command == "show") {
        auto store = named.existing().admin;
        const auto a = store->link(code);
        if (!a) {
            std::fprintf(stderr, "vessaro-server: there is no link %s.\n", code.c_str());
            return kExitFailure;
        }
        // The last three strings before the heading are the state, a separator and the reason:
        // "disabled: spam" with a reason, just "active" without one.
        std::printf(
            "code: %s\nlong URL: %s\nkey: %lld (%s)\ncreated: %s\nvisits: %lld\nlast visit: %s\nstate: "
            "%s%s%s\nvisits per day (UTC):\n",
            a->link.code.c_str(), a->link.long_url.c_str(), (long long)a->link.key_id, a->key_label.c_str(),
            admin::dateTime(a->link.created).c_str(), (long long)a->link.visits,
            a->link.last_visit ? admin::dateTime(*a->link.last_visit).c_str() : "-", stateName(a->state),
            a->reason.empty() ? "" : ": ", a->reason.c_str());
        // Days are numbered from 1 January 1970 in UTC: 1700000000 / 86400 is 19675. Counting
        // today, the span from today - 29 is thirty days, and the one from today - 6 below is
        // seven.
        const std::int64_t today = std::int64_t(std::time(nullptr)) / 86400;
        for (const DayVisits &d : store->dailyVisits(code, today - 29))
            std::printf("  %s %lld\n", admin::dayDate(d.day).c_str(), (long long)d.visits);
        // As the admin page shows them: the referring sites, the robots
        // (apart from the visits above) and the countries of the last 7 days.
        std::printf("where visits came from, last 7 days (UTC):\n");
        for (const DaySource &d : store->visitSources(code, today - 6)) {
            std::string what;
            // The kind is settled before the key is compared, because the two special referrer
            // keys have their meaning only for a referrer. Keys shown as they are go through
            // printable, since a referring host comes from what a visitor sent.
            if (d.kind == VisitSourceKind::Robots)
                what = "robots";
            else if (d.kind == VisitSourceKind::Country)
                what = "country " + (d.key == kUnknownCountry ? std::string("(unknown)") : printable(d.key));
            else if (d.key == kNoReferrer)
                what = "referrer (none)";
            else if (d.key == kOtherReferrers)
                what = "referrer (other)";
            else
                what = "referrer " + printable(d.key);
            std::printf("  %s %s %lld\n", admin::dayDate(d.day).c_str(), what.c_str(), (long long)d.visits);
        }
        return kExitOk;
    }
    // add, list and show have returned by now, so a word not found in the table is unknown.
    const auto action = std::find_if(std::begin(kLinkActions), std::end(kLinkActions),
        [&](const LinkAction &a) { return command == a.command; });
    if (action == std::end(kLinkActions))
        throw SettingsError(
            "Unknown links command \"" + command + "\": use list, show, disable, enable or delete.");
    auto store = named.existing().admin;
    const Actor by = commandLineActor();
    if (!store->setLinkState(code, action->state, options["--reason"], &by)) {
        std::fprintf(stderr, "vessaro-server: there is no link %s (or it was deleted).\n", code.c_str());
        return kExitFailure;
    }
    // Running servers see it before their next request (the change is counted with it).
    std::fprintf(stderr, "Link %s %s.\n", code.c_str(), action->done);
    return kExitOk;
}

int blockCommand(std::vector<std::string> args)
{
    const NamedDatabase named(args);
    auto options = takeOptions(args, { "--reason" });
    const std::string command = subcommand(args, "block command: add, list or remove");
    // Handled before the size check below because it is the one block command without a host.
    if (command == "list") {
        if (args.size() != 1)
            throw SettingsError("block list takes no arguments.");
        auto store = named.existing().admin;
        std::printf("%-40s %-16s %s\n", "HOST", "SINCE (UTC)", "REASON");
        for (const BlockedHost &b : store->blockedHosts())
            std::printf(
                "%-40s %-16s %s\n", b.host.c_str(), admin::dateTime(b.created).c_str(), b.reason.c_str());
        return kExitOk;
    }
    if (args.size() != 2)
        throw SettingsError("block " + command + " takes one host.");
    const std::string host = hostArgument(args[1]);
    auto store = named.existing().admin;
    const Actor by = commandLineActor();
    if (command == "add") {
        // Answers how many links were disabled along with the block. Removing the block does not
        // undo that: each link has to be enabled by itself with links enable.
        const std::int64_t disabled = store->blockHost(host, options["--reason"], &by);
        std::fprintf(stderr, "Host %s blocked; %lld links disabled.\n", host.c_str(), (long long)disabled);
        return kExitOk;
    }
    if (command == "remove") {
        if (!store->unblockHost(host, &by)) {
            std::fprintf(stderr, "vessaro-server: %s is not blocked.\n", host.c_str());
            return kExitFailure;
        }
        std::fprintf(stderr, "Host %s unblocked; its disabled links stay disabled.\n", host.c_str());
        return kExitOk;
    }
    throw SettingsError("Unknown block command \"" + command + "\": use add, list or remove.");
}

// Who an audit log row names, as one line of text.
std::string actorText(const Actor &by)
{
    // The address has a column of its own in the log, so only the name is put here. Any other
    // source is written as an admin key, with 0 standing in when the entry holds no key id.
    if (by.source == AuditSource::CommandLine)
        return "command line, user " + by.name;
    return "admin key " + keyObject(by.admin_key_id.value_or(0), by.name);
}

// audit [--limit N] [--before ID]: the audit log, newest first.
int auditCommand(std::vector<std::string> args)
{
    const NamedDatabase named(args);
    auto options = takeOptions(args, { "--limit", "--before" });
    if (!args.empty())
        throw SettingsError("audit takes only --limit N and --before ID.");
    AuditQuery query;
    query.limit = 100;
    // Reads the option by its name, so it is called only once count() has shown that the option
    // was given.
    auto number = [&](const char *name) {
        const std::string &text = options[name];
        if (const auto v = parseNumber<std::int64_t>(text, 1))
            return *v;
        throw SettingsError(
            std::string("The setting ") + name + " must be a positive number, not \"" + text + "\".");
    };
    if (options.count("--limit"))
        query.limit = int(std::min<std::int64_t>(number("--limit"), 100000));
    if (options.count("--before"))
        query.before_id = number("--before");
    auto admin = named.existing().admin;
    const AuditPage page = admin->auditLog(query);
    std::printf("%-6s %-19s %-32s %-15s %-16s %-24s %s\n", "ID", "TIME (UTC)", "WHO", "FROM", "ACTION",
        "OBJECT", "DETAIL");
    // Each text column goes through printable, because labels, reasons and names are free text
    // that could otherwise move the cursor or recolour the terminal.
    for (const AuditEntry &e : page.entries)
        std::printf("%-6lld %-19s %-32s %-15s %-16s %-24s %s\n", (long long)e.id,
            admin::dateTimeSeconds(e.at).c_str(), printable(actorText(e.actor)).c_str(),
            printable(e.actor.address).c_str(), printable(e.what.action).c_str(),
            printable(e.what.object).c_str(), printable(e.what.detail).c_str());
    // Entries come newest first, so the last one printed is where the next page goes on: if ids
    // 250 down to 151 were shown, the hint is --before 151. back() is read only when more is set.
    if (page.more)
        std::fprintf(stderr, "Older entries follow: --before %lld, or raise --limit.\n",
            (long long)page.entries.back().id);
    return kExitOk;
}

int backupCommand(std::vector<std::string> args)
{
    const NamedDatabase named(args);
    if (args.size() != 1)
        throw SettingsError("backup takes one file name.");
    // Asked before the database is opened, so a PostgreSQL database is neither connected to nor
    // migrated by a command that will refuse it.
    if (refusedUnlessSqlite(
            named.database, "backed up with pg_dump, e.g. pg_dump -Fc -f vessaro.dump DATABASE-URL"))
        return kExitBadSettings;
    // Opening migrates first, so the backup holds the current schema.
    auto store = named.existing().admin;
    store->backup(args[0]);
    std::fprintf(stderr, "Backup written to %s.\n", args[0].c_str());
    return kExitOk;
}

int restoreCommand(std::vector<std::string> args)
{
    const NamedDatabase named(args); // the backup's keys need the same secret file
    if (args.size() != 1)
        throw SettingsError("restore takes one file name, a backup made by backup.");
    if (refusedUnlessSqlite(
            named.database, "restored with pg_restore, e.g. pg_restore -d DATABASE-URL vessaro.dump"))
        return kExitBadSettings;
    // The prefix is known to be there, since refusedUnlessSqlite has passed: sqlite:/data/links.db
    // gives /data/links.db.
    const std::string path = named.database.substr(std::string_view("sqlite:").size());
    // Only a refusal is turned into a message here; any other exception goes on to the caller of
    // runCommand.
    try {
        const std::int64_t links = restoreSqliteDatabase(args[0], path);
        std::fprintf(
            stderr, "Restored %s from %s: %lld links.\n", path.c_str(), args[0].c_str(), (long long)links);
        return kExitOk;
    } catch (const RestoreRefused &e) {
        std::fprintf(stderr, "vessaro-server: nothing was restored: %s.\n", e.what());
        return kExitFailure;
    }
}

int copyCommand(std::vector<std::string> args)
{
    // Takes its own options and not NamedDatabase, which holds a single database.
    auto options = takeOptions(args, { "--from", "--to", "--key-secret-file" });
    if (!args.empty() || !options.count("--from") || !options.count("--to"))
        throw SettingsError("copy takes --from DB and --to DB (sqlite:PATH or postgresql://...).");
    if (options["--from"] == options["--to"])
        throw SettingsError("copy needs two different databases.");
    // The digests are copied as they are: both databases go with the one secret.
    std::string secretFile = defaultKeySecretFile(options["--from"]);
    // The option wins over the environment variable, and that over the default file derived from
    // the source database.
    if (options.count("--key-secret-file"))
        secretFile = options["--key-secret-file"];
    else if (auto file = processEnvironment()("VESSARO_KEY_SECRET_FILE"))
        secretFile = *file;
    // The source must exist; the target may be made by the copy.
    auto from = openDatabase(options["--from"], secretFile, Creation::Refused, KeySecretUse::NotNeeded).admin;
    auto to = openDatabase(options["--to"], secretFile, Creation::Allowed, KeySecretUse::NotNeeded).admin;
    // The keys go with the secret they were made with, and so does its check.
    if (const auto check = from->keySecretCheck(); check && to->recordKeySecretCheck(*check) != *check) {
        // Reached when the target answers with a check other than the one just offered to it. No
        // row has been copied yet, so stopping here leaves the target free of digests that its own
        // secret could not match.
        std::fprintf(stderr,
            "vessaro-server: the target's keys are made with another key secret than the source's; copy to "
            "an "
            "empty database.\n");
        return kExitFailure;
    }
    // The carriage return takes the cursor back to the start of the line, so each report
    // overwrites the one before.
    copyRows(*from, *to, [](const std::string &table, std::int64_t rows) {
        std::fprintf(stderr, "\rcopying %s: %lld rows", table.c_str(), (long long)rows);
    });
    // Ends the progress line, which has no line break of its own, so that the next message starts
    // on a fresh one.
    std::fprintf(stderr, "\n");
    // Both sides are read again after the copy, so the comparison rests on what each database
    // holds and not on what the copy reported.
    const auto source = summarise(*from);
    const auto target = summarise(*to);
    bool same = true;
    // Tables are paired by their place in the two summaries, which relies on summarise listing the
    // same tables in the same order for both databases.
    for (std::size_t i = 0; i < source.size(); ++i) {
        // The whole checksums are compared though only 16 characters are printed, so a table can
        // be marked as different even where the printed part looks alike.
        const bool match = source[i].rows == target[i].rows && source[i].checksum == target[i].checksum;
        // Remembers a difference without leaving the loop, so that every table is reported.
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
    return kExitOk;
}

struct Command
{
    const char *name;
    // Taken by value, so a handler can remove options from its arguments without changing the
    // caller's.
    int (*run)(std::vector<std::string> args);
};

// The names runCommand accepts; a new command needs its handler and a row here.
const Command kCommands[] = {
    { "serve", serveCommand },
    { "keys", keysCommand },
    { "migrate", migrateCommand },
    { "links", linksCommand },
    { "block", blockCommand },
    { "audit", auditCommand },
    { "backup", backupCommand },
    { "restore", restoreCommand },
    { "copy", copyCommand },
};

} // namespace

// Finds the command by its exact name and returns its exit code. SettingsError, whether from here
// or from a handler, is left for the caller to report.
int runCommand(std::string_view name, std::vector<std::string> args)
{
    for (const Command &command : kCommands) {
        if (name == command.name)
            return command.run(std::move(args));
    }
    throw SettingsError("Unknown command \"" + std::string(name) + "\"; see vessaro-server --help.");
}

} // namespace vessaro::server
