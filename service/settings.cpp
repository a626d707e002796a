/*
 * Turns the command line and the environment into the checked ServeSettings the server is built
 * from, and writes --help and the man page's options from the same table. A value goes from the
 * parser into a name-to-value map, where the command line goes in first and so wins, and a setting
 * nobody gave falls back to its table default. parseServeSettings then reads the map in an order
 * that matters, since later defaults depend on earlier values such as the database and the listen
 * address. The take functions pull a single setting out of another command's arguments and leave
 * the rest for that command. A wrong value ends in a SettingsError whose sentence is meant for the
 * operator.
 */
#include "settings.h"

#include "api/numbers.h"
#include "store/store_factory.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <span>
#include <sstream>
#include <thread>

namespace vessaro::server {

namespace po = boost::program_options;
namespace urls = boost::urls;

namespace {

// Table defaults pass through here as given values do, so a default outside min and max would stop
// serve even when the setting is not given. Callers pass name as the message should show it,
// dashes included.
template <typename T> T number(const std::string &name, const std::string &text, T min, T max)
{
    if (const std::optional<T> value = parseNumber<T>(text, min, max))
        return *value;
    throw SettingsError("The setting " + name + " must be a number from " + std::to_string(min) + " to "
        + std::to_string(max) + ", not \"" + text + "\".");
}

// A rate or burst, by the rule the keys rate command and the admin page share.
double rateSetting(const std::string &name, const std::string &text)
{
    if (auto rate = rateFromText(text))
        return *rate;
    throw SettingsError("The setting " + name + " must be " + kRateRule + ", not \"" + text + "\".");
}

// "a.example, B.example" as lower-case names, each checked.
std::vector<std::string> hostNames(const std::string &text)
{
    // Empty text gives no names and no error, because getline finds nothing to read.
    std::vector<std::string> names;
    std::istringstream in(text);
    // An empty name between two commas is refused below, but a comma at the very end is not:
    // getline reports no empty last piece.
    for (std::string name; std::getline(in, name, ',');) {
        std::erase(name, ' ');
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char above 127 can be.
        for (char &c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        // Lower-casing comes first, so the allowed set needs no capitals. A colon is not in the
        // set, so a name with a port is refused, and so is an IPv6 address.
        if (name.empty()
            || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos)
            throw SettingsError(
                "The setting --admin-host-names takes host names separated by commas, not \"" + text + "\".");
        names.push_back(name);
    }
    return names;
}

// The settings of serve: the command line, the environment, --help and the man
// page all come from this table, and so does each default. A default the
// parts below keep in their own structs (which their tests build without any
// settings) is read from there, so that it is written once.
struct Setting
{
    // Without the leading dashes; Values, takeSetting and settingNamed look a setting up by this
    // text.
    const char *name;
    const char *env;
    // The placeholder for the value in --help and the man page; it is shown only and checks
    // nothing.
    const char *value;
    const char *help; // without the default
    // What the parser takes when the setting is not given, written as the
    // setting is; empty where the parser works the default out.
    std::string default_value;
    // What --help says of the default beyond that value (or instead of it).
    const char *default_note = "";
    // What only the man page says beyond the help line; empty for most.
    const char *more = "";
};

// to_chars without a precision writes the shortest text that reads back as the same double,
// whatever the locale: 0.5 gives "0.5", where std::to_string would give "0.500000". 32 characters
// hold the longest such text.
std::string asSetting(double value)
{
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// The table casts its int and port values to std::size_t to reach this overload: an int converts
// equally well to double, std::size_t and bool, so the call would be ambiguous without the cast.
std::string asSetting(std::size_t value)
{
    return std::to_string(value);
}

// Writes the two words yesOrNo in parseServeSettings accepts, so a bool default reads back through
// the same check.
std::string asSetting(bool value)
{
    return value ? "yes" : "no";
}

// These three must stay above the table: objects in one source file are initialised in the order
// they are defined, and the table copies their values into its strings while it is built.
const HttpServerOptions kHttp;
const ServiceConfig kService;
const SqliteTuning kSqlite;

// The order here is the order of --help and the man page. An entry with an empty default_value
// must be read behind values.has() in parseServeSettings, which works the default out itself; the
// others may be read straight away. A new entry is accepted and listed at once but does nothing
// until parseServeSettings reads it. Sizes kept in bytes are shown in megabytes by >> 20, which
// parseServeSettings undoes with << 20.
const Setting kServeSettings[] = {
    { "listen", "VESSARO_LISTEN", "HOST:PORT", "address to listen on",
        kHttp.address + ":" + asSetting(std::size_t(kHttp.port)) },
    { "admin-listen", "VESSARO_ADMIN_LISTEN", "HOST:PORT", "address of the admin page and /metrics",
        "127.0.0.1:8081", "", "Keep it off the public address: reach it through an SSH tunnel." },
    { "admin-host-names", "VESSARO_ADMIN_HOST_NAMES", "NAMES",
        "more names the admin page answers to in the Host header, comma-separated (for a proxy "
        "that passes its own); loopback addresses and localhost always",
        "", "none" },
    { "public-url", "VESSARO_PUBLIC_URL", "URL", "base of the short URLs", "", "http://LISTEN" },
    { "public-url-required", "VESSARO_PUBLIC_URL_REQUIRED", "yes|no",
        "yes: without --public-url serve refuses to start instead of handing out links to LISTEN", "no", "",
        "The packaged unit sets yes: the service starts once VESSARO_PUBLIC_URL is set in its "
        "/etc/default file." },
    { "database", "VESSARO_DATABASE", "DB", "sqlite:PATH or postgresql://USER@HOST:PORT/DB", "",
        "sqlite:$XDG_DATA_HOME/vessaro/vessaro.db",
        "Every command takes it. Only serve, migrate and keys add make a database that does not exist; "
        "every other command refuses it." },
    { "threads", "VESSARO_THREADS", "N", "network threads", "", "one per core" },
    { "redirect-status", "VESSARO_REDIRECT_STATUS", "N", "301, 302, 307 or 308",
        asSetting(std::size_t(kService.redirect_status)) },
    { "rate", "VESSARO_RATE", "R", "requests a second per key, 0 for no limit",
        asSetting(kService.rate_per_second) },
    { "burst", "VESSARO_BURST", "B", "requests a key may send at once", "", "R" },
    { "cache-entries", "VESSARO_CACHE_ENTRIES", "N", "links kept in memory for redirects",
        asSetting(kService.cache_entries) },
    { "key-cache-seconds", "VESSARO_KEY_CACHE_SECONDS", "S", "how long a looked-up key is trusted",
        asSetting(std::chrono::duration<double>(kService.key_cache_ttl).count()) },
    { "key-failures-per-minute", "VESSARO_KEY_FAILURES_PER_MINUTE", "N",
        "wrong keys a client (an IPv4 address, an IPv6 /64) may send a minute",
        asSetting(std::size_t(kService.key_failures_per_minute)) },
    { "key-failures-per-minute-total", "VESSARO_KEY_FAILURES_PER_MINUTE_TOTAL", "N",
        "wrong keys all clients together may send a minute",
        asSetting(std::size_t(kService.key_failures_per_minute_total)) },
    { "trust-proxy", "VESSARO_TRUST_PROXY", "yes|no",
        "behind nginx on this machine: the client address is its X-Real-IP header",
        asSetting(kService.trust_proxy) },
    { "key-secret-file", "VESSARO_KEY_SECRET_FILE", "PATH", "the key secret", "",
        "key-secret beside the SQLite database or in the data folder",
        "32 random bytes, mode 0600, the keys' digests are made with; made on first use by serve, migrate "
        "or keys add and never stored in the database, which records only a check of it. A command or "
        "server given another secret is refused, naming the file. Back it up apart from the database, and "
        "give every instance of one PostgreSQL database the same file: a lost secret means new keys for "
        "everyone." },
    { "max-connections", "VESSARO_MAX_CONNECTIONS", "N", "connections open at once, 0 for no cap", "",
        "what the file descriptor limit leaves room for" },
    { "max-connections-per-address", "VESSARO_MAX_CONNECTIONS_PER_ADDRESS", "N",
        "connections open at once from one address, 0 for no cap",
        asSetting(kHttp.max_connections_per_address), "none with --trust-proxy yes" },
    { "geoip-file", "VESSARO_GEOIP_FILE", "PATH",
        "a MaxMind-format country database (.mmdb): each visit's country is counted, never its address", "",
        "none: no countries",
        "Read at start through memory mapping; a file that cannot be read stops the start. None is shipped: "
        "GeoLite2-Country from MaxMind or DB-IP's IP-to-Country Lite are two that fit. Restart to read a new "
        "file." },
    { "referrers-per-day", "VESSARO_REFERRERS_PER_DAY", "N",
        "referring hosts kept by name per link and day; the later ones are counted together as other",
        asSetting(kService.referrers_per_day) },
    { "sqlite-mmap-mb", "VESSARO_SQLITE_MMAP_MB", "N",
        "SQLite: megabytes of the file read through memory mapping, 0 for none",
        asSetting(kSqlite.mmap_bytes >> 20) },
    { "sqlite-cache-mb", "VESSARO_SQLITE_CACHE_MB", "N", "SQLite: page cache per connection",
        asSetting(kSqlite.cache_bytes >> 20) },
};

// The name must be in the table, because the result of find_if is dereferenced without a test for
// the end; callers pass the table's own names as literals. The string_view makes == compare the
// characters, not the pointers.
const Setting &settingNamed(std::string_view name)
{
    return *std::find_if(std::begin(kServeSettings), std::end(kServeSettings),
        [&](const Setting &setting) { return setting.name == name; });
}

// The help line: what the setting does and its default.
std::string helpOf(const Setting &setting)
{
    std::string text = std::string(setting.help) + ", default " + setting.default_value;
    // The comma is added only when a value stands before the note, as in "default 256, none with
    // --trust-proxy yes".
    if (*setting.default_note)
        text += (setting.default_value.empty() ? "" : ", ") + std::string(setting.default_note);
    return text;
}

// --name VALUE and --name=VALUE only: no short forms, no abbreviations.
constexpr int kStyle = po::command_line_style::allow_long | po::command_line_style::long_allow_adjacent
    | po::command_line_style::long_allow_next;

// Each value is a list so that a setting given twice takes its last value.
po::options_description describe(std::span<const Setting> settings)
{
    // 110 is the line width the help is wrapped to, and 70 the least width kept for the
    // description column.
    po::options_description options(
        "Settings of serve (environment variable in brackets; the command line wins)", 110, 70);
    for (const Setting &setting : settings) {
        // Being a local string is enough for help: program_options copies the description into its
        // own string.
        const std::string help = helpOf(setting) + " (" + setting.env + ")";
        options.add_options()(
            setting.name, po::value<std::vector<std::string>>()->value_name(setting.value), help.c_str());
    }
    return options;
}

// The settings the environment gives, as if parsed; stored after the command
// line, whose values stay.
po::parsed_options fromEnvironment(
    const po::options_description &options, std::span<const Setting> settings, const Environment &env)
{
    // The description has to come along, because po::store looks there for how to turn each
    // option's text into a value.
    po::parsed_options parsed(&options);
    for (const Setting &setting : settings) {
        // A variable that is set but empty counts as given. It hides the default and reaches the
        // setting's own check, so an empty VESSARO_PUBLIC_URL is refused instead of being taken as
        // not set.
        if (auto value = env(setting.env)) {
            po::option option(setting.name, { *value });
            // program_options uses the first original token as context when a value fails, so the
            // variable's name stands there in place of a command line word.
            option.original_tokens = { setting.env };
            parsed.options.push_back(std::move(option));
        }
    }
    return parsed;
}

// The program_options error as one sentence.
[[noreturn]] void rethrowAsSettingsError()
{
    // Call it only from inside a catch block: the bare throw raises the exception being handled
    // again, and with none in flight it would end the program. The handlers go from the derived
    // types to po::error, their common base, which would otherwise take them all.
    try {
        throw;
    } catch (const po::unknown_option &e) {
        throw SettingsError("Unknown setting \"" + e.get_option_name() + "\"; see vessaro-server --help.");
    } catch (const po::invalid_command_line_syntax &e) {
        // The case of a setting that is the last word with nothing after it, such as a closing
        // --listen.
        if (e.kind() == po::invalid_command_line_syntax::missing_parameter)
            throw SettingsError("The setting " + e.get_option_name() + " needs a value.");
        throw SettingsError(std::string("The settings cannot be read: ") + e.what() + ".");
    } catch (const po::error &e) {
        throw SettingsError(std::string("The settings cannot be read: ") + e.what() + ".");
    }
}

// name -> value: the command line's, else the environment's.
class Values
{
public:
    explicit Values(po::variables_map map)
        : m_map(std::move(map))
    {
    }
    // True for a value from either source, even an empty one, and false when only the table's
    // default is there. This is how the parser tells a choice from a default.
    bool has(const char *name) const { return m_map.count(name) > 0; }
    // Given, or else the table's default.
    std::string operator[](const char *name) const
    {
        if (!has(name))
            return settingNamed(name).default_value;
        // For --rate 5 --rate 9 the list is "5", "9" and the answer "9".
        return m_map[name].as<std::vector<std::string>>().back();
    }

private:
    po::variables_map m_map;
};

// The strict reading, for serve: a setting that is not in the table or a stray word is an error.
// takeSetting is the lenient one, for commands that have arguments of their own.
Values parse(const std::vector<std::string> &args, const Environment &env)
{
    const po::options_description options = describe(kServeSettings);
    po::variables_map map;
    try {
        const po::parsed_options parsed = po::command_line_parser(args).options(options).style(kStyle).run();
        // program_options passes over words that are not settings; here they are mistakes.
        for (const po::option &option : parsed.options) {
            // The parser keeps a word that belongs to no setting as an option without a key, and
            // po::store skips those, so a forgotten pair of dashes would go by in silence without
            // this test.
            if (option.string_key.empty())
                throw SettingsError(
                    "Unknown setting \"" + option.value.front() + "\"; see vessaro-server --help.");
        }
        // The order of the two stores is what gives the command line precedence: a later store
        // leaves a name that already has a value alone. That holds because the values are not
        // declared composing(); if they were, the environment's value would be appended to the
        // list and back() would pick it.
        po::store(parsed, map);
        po::store(fromEnvironment(options, kServeSettings, env), map);
    } catch (const po::error &) {
        rethrowAsSettingsError();
    }
    return Values(std::move(map));
}

// One setting of serve taken out of args (the keys and migrate commands take
// it too): the command line's value, else the environment's.
std::optional<std::string> takeSetting(
    std::vector<std::string> &args, const Environment &env, const char *name)
{
    // The table entry is viewed as a span of one, so describe and fromEnvironment serve here
    // unchanged, and the description knows this setting only.
    const Setting &named = settingNamed(name);
    const std::span<const Setting> one(&named, 1);
    const po::options_description options = describe(one);
    po::variables_map map;
    try {
        // allow_unregistered lets the command's own options pass instead of throwing
        // unknown_option; they are handed back below.
        const po::parsed_options parsed
            = po::command_line_parser(args).options(options).style(kStyle).allow_unregistered().run();
        po::store(parsed, map);
        po::store(fromEnvironment(options, one, env), map);
        // Leaves what was not recognised in its order, plain words included: "list", "--database",
        // "sqlite:/tmp/a.db" becomes just "list". It is the last step of the try block, so args is
        // untouched when parsing or storing throws.
        args = po::collect_unrecognized(parsed.options, po::include_positional);
    } catch (const po::error &) {
        rethrowAsSettingsError();
    }
    const Values values(std::move(map));
    // Nothing is returned when neither source gives the setting, rather than the table's default:
    // both settings taken this way have an empty one, and the callers work out their own.
    if (!values.has(name))
        return std::nullopt;
    return values[name];
}

} // namespace

// A callable rather than direct getenv calls, so whoever calls the parsers decides where the
// environment comes from.
Environment processEnvironment()
{
    return [](const char *name) -> std::optional<std::string> {
        const char *v = std::getenv(name);
        if (!v)
            return std::nullopt;
        // Copied because getenv points into the process environment, which a later change may
        // overwrite.
        return std::string(v);
    };
}

// Fills only the address and the port and leaves the other options as they were. The address is
// already stored when the port is checked, so options may be half changed after a throw.
void parseListen(const std::string &text, HttpServerOptions &options)
{
    std::string host;
    std::string port;
    // An IPv6 address has colons of its own, so it needs the brackets. In "[::1]:8080" the "]:" is
    // at 4, the host is the three characters from 1, "::1", and the port starts at 6, "8080".
    if (text.starts_with("[")) {
        const auto close = text.find("]:");
        if (close == std::string::npos)
            throw SettingsError("The listen address must be HOST:PORT, e.g. 127.0.0.1:8080 or [::1]:8080.");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // Exactly one colon is allowed here, so "::1:8080" is refused rather than split at a
        // guess.
        if (colon == std::string::npos || text.find(':') != colon)
            throw SettingsError("The listen address must be HOST:PORT, e.g. 127.0.0.1:8080 or [::1]:8080.");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // No name is looked up, so this is the one name taken, and it means the IPv4 loopback address
    // only.
    if (host == "localhost")
        host = "127.0.0.1";
    boost::system::error_code ec;
    // Called for its error code alone; the text itself is kept, and parseServeSettings can parse
    // it again without a failure.
    boost::asio::ip::make_address(host, ec);
    if (ec)
        throw SettingsError("The listen address \"" + host + "\" is not an IP address.");
    options.address = host;
    options.port = number<unsigned short>("--listen (port)", port, 0, 65535);
}

std::string checkedPublicUrl(const std::string &text)
{
    // An absolute URI has no fragment by its grammar, so "#x" already fails here and needs no test
    // below. A port is allowed.
    const auto parsed = urls::parse_absolute_uri(text);
    if (!parsed || (parsed->scheme_id() != urls::scheme::http && parsed->scheme_id() != urls::scheme::https)
        || parsed->encoded_host().empty() || parsed->has_userinfo() || parsed->has_query()
        || (parsed->encoded_path() != "" && parsed->encoded_path() != "/"))
        throw SettingsError(
            "The public URL must be http:// or https:// with a host and nothing after it, e.g. "
            "https://s.example.com, not \""
            + text + "\".");
    std::string url(parsed->buffer());
    while (url.ends_with("/"))
        url.pop_back();
    return url;
}

// Stops at the first wrong value. Keep the order when adding steps: the public URL needs the
// listen address, the key secret's default needs the database, the connection cap per address
// needs trust_proxy, and the admin page copies finished values at the end.
ServeSettings parseServeSettings(const std::vector<std::string> &args, const Environment &env)
{
    const Values values = parse(args, env);
    ServeSettings s;
    parseListen(values["listen"], s.http);
    parseListen(values["admin-listen"], s.admin);
    // --threads is for the API's listener only; the admin page has one network thread and no
    // setting for it.
    s.admin.threads = 1;
    // Also reads settings nobody gave, so its settings need "yes" or "no" as their table default.
    // Only these exact lower-case words pass.
    const auto yesOrNo = [&](const char *name) {
        const std::string v = values[name];
        if (v != "yes" && v != "no")
            throw SettingsError(std::string("The setting --") + name + " must be yes or no.");
        return v == "yes";
    };
    if (values.has("admin-host-names"))
        s.admin_page.host_names = hostNames(values["admin-host-names"]);
    // A given URL wins and public-url-required is then not read at all. Without one, the listen
    // address serves as the base, unless that is forbidden or names no single host.
    if (values.has("public-url")) {
        s.service.public_url = checkedPublicUrl(values["public-url"]);
    } else if (yesOrNo("public-url-required")) {
        // A packaged service's listen address is no one's public address.
        throw SettingsError("The public URL is not set: set VESSARO_PUBLIC_URL (for the packaged service in "
                            "/etc/default/vessaro-server) or --public-url to the address the short URLs "
                            "start with, e.g. https://s.example.com, then start the service again.");
    } else {
        const auto address = boost::asio::ip::make_address(s.http.address);
        if (address.is_unspecified())
            throw SettingsError("Listening on all addresses needs the public URL: set --public-url.");
        const std::string host = address.is_v6() ? "[" + s.http.address + "]" : s.http.address;
        // With port 0 the public URL is completed once the port is known.
        s.service.public_url = "http://" + host + ":" + std::to_string(s.http.port);
    }
    s.database = values.has("database") ? values["database"] : defaultDatabase();
    // Both spellings of the PostgreSQL scheme are accepted. Only the prefix is checked here;
    // nothing is opened.
    if (!s.database.starts_with("sqlite:") && !s.database.starts_with("postgresql://")
        && !s.database.starts_with("postgres://"))
        throw SettingsError("The database must be sqlite:PATH or a postgresql:// URL.");
    if (s.database == "sqlite:")
        throw SettingsError("The database setting sqlite: needs a file path after the colon.");
    // Follows the database checks because the default is worked out from the database setting.
    s.key_secret_file
        = values.has("key-secret-file") ? values["key-secret-file"] : defaultKeySecretFile(s.database);
    // A PostgreSQL lookup is a round trip: off the network threads.
    s.service.lookup_threads = s.database.starts_with("sqlite:") ? 0 : 4;
    // hardware_concurrency may return 0 when the number of cores is not known, hence the floor of
    // 1. The limit of 256 applies to a given number, not to this default.
    s.http.threads = values.has("threads") ? number<unsigned>("--threads", values["threads"], 1, 256)
                                           : std::max(1u, std::thread::hardware_concurrency());
    // The range alone would let 303 to 306 through, so the four allowed values are compared next;
    // 304 passes here and is refused there.
    s.service.redirect_status = number<int>("--redirect-status", values["redirect-status"], 301, 308);
    if (s.service.redirect_status != 301 && s.service.redirect_status != 302
        && s.service.redirect_status != 307 && s.service.redirect_status != 308)
        throw SettingsError("The redirect status must be 301, 302, 307 or 308.");
    s.service.rate_per_second = rateSetting("--rate", values["rate"]);
    // When it is not given, burst keeps what ServiceConfig starts it with.
    if (values.has("burst"))
        s.service.burst = rateSetting("--burst", values["burst"]);
    s.service.cache_entries = number<std::size_t>("--cache-entries", values["cache-entries"], 0, 100000000);
    // Taken as seconds with a fraction and kept in whole milliseconds: 0.25 becomes 250, and
    // anything finer is cut off. The limit of 3600 keeps the product at 3600000 or less.
    s.service.key_cache_ttl = std::chrono::milliseconds(
        std::int64_t(1000 * number<double>("--key-cache-seconds", values["key-cache-seconds"], 0, 3600)));
    // Both counts start at 1, so 0 is refused here and does not mean "no limit" as it does for the
    // rate and the connection caps.
    s.service.key_failures_per_minute
        = number<int>("--key-failures-per-minute", values["key-failures-per-minute"], 1, 1000000);
    s.service.key_failures_per_minute_total = number<int>(
        "--key-failures-per-minute-total", values["key-failures-per-minute-total"], 1, 100000000);
    s.service.trust_proxy = yesOrNo("trust-proxy");
    if (values.has("geoip-file")) {
        s.service.geoip_file = values["geoip-file"];
        // Reached when VESSARO_GEOIP_FILE is set but empty. To go without countries the variable
        // must be unset.
        if (s.service.geoip_file.empty())
            throw SettingsError("The setting --geoip-file needs a file path.");
    }
    s.service.referrers_per_day
        = number<std::size_t>("--referrers-per-day", values["referrers-per-day"], 1, 1000);
    // The descriptor limit is asked only when no number is given; a given one is taken as it is,
    // without comparing it to that limit.
    s.http.max_connections = values.has("max-connections")
        ? number<std::size_t>("--max-connections", values["max-connections"], 0, 10000000)
        : connectionsTheDescriptorLimitAllows();
    // Behind a proxy every connection comes from the proxy: the cap per
    // client is the proxy's to keep.
    s.http.max_connections_per_address = !values.has("max-connections-per-address") && s.service.trust_proxy
        ? 0
        : number<std::size_t>(
            "--max-connections-per-address", values["max-connections-per-address"], 0, 10000000);
    // Megabytes to bytes: 64 becomes 67108864. The largest value, 1 << 20 megabytes, becomes 2 to
    // the power 40 and so needs a 64-bit std::size_t. The shift is outside the call, so the range
    // and the error message stay in megabytes.
    s.sqlite.mmap_bytes = number<std::size_t>("--sqlite-mmap-mb", values["sqlite-mmap-mb"], 0, 1 << 20) << 20;
    s.sqlite.cache_bytes = number<std::size_t>("--sqlite-cache-mb", values["sqlite-cache-mb"], 1, 1 << 16)
        << 20;
    // The admin page keeps wrong keys as the API does, in counts of its own.
    s.admin_page.secure_cookies = s.service.public_url.starts_with("https:");
    // Copied rather than read from the settings again, so these lines must stay after the ones
    // that fill s.service and s.admin.
    s.admin_page.key_failures_per_minute = s.service.key_failures_per_minute;
    s.admin_page.key_failures_per_minute_total = s.service.key_failures_per_minute_total;
    s.admin_page.listen_address = s.admin.address;
    s.admin_page.trust_proxy = s.service.trust_proxy;
    return s;
}

// Removes --database from args, so the command then sees only its own arguments. The value is
// returned as given, without the prefix checks serve makes.
std::string takeDatabaseSetting(std::vector<std::string> &args, const Environment &env)
{
    std::optional<std::string> database = takeSetting(args, env, "database");
    return database ? *database : defaultDatabase();
}

// Pass the database takeDatabaseSetting returned: without a file named, the default is worked out
// from it.
std::string takeKeySecretSetting(
    std::vector<std::string> &args, const Environment &env, const std::string &database)
{
    std::optional<std::string> file = takeSetting(args, env, "key-secret-file");
    return file ? *file : defaultKeySecretFile(database);
}

namespace {

// Text as roff shows it: hyphens as minus signs, backslashes escaped, and no
// line read as a request.
std::string roff(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (c == '-')
            out += "\\-";
        else if (c == '\\')
            out += "\\e";
        else
            out += c;
    }
    // A dot or an apostrophe at the start of a line makes roff read it as a request; \& prints
    // nothing and moves it off the first place. Testing the start of the text is enough as long as
    // the table's texts hold no line break.
    if (out.starts_with(".") || out.starts_with("'"))
        out.insert(0, "\\&");
    return out;
}

} // namespace

// Returns only the option entries, not a whole page.
std::string manPageOptions()
{
    std::string page;
    for (const Setting &setting : kServeSettings) {
        // Gives .BI \-\-listen " HOST:PORT", the name in bold and the value in italics. The macro
        // joins its arguments without a space, so the space is put inside the quotes.
        page += ".TP\n.BI \\-\\-" + roff(setting.name) + " \" " + roff(setting.value) + "\"\n";
        // .RB alternates roman and bold and joins its arguments, so the brackets come out plain
        // and tight around a bold variable name.
        page += std::string(".RB ( ") + roff(setting.env) + " )\n";
        page += roff(helpOf(setting)) + "\n";
        if (*setting.more)
            page += ".br\n" + roff(setting.more) + "\n";
    }
    return page;
}

// The part on commands is written by hand and must be changed along with them; the settings that
// follow are printed from the table.
std::string usageText()
{
    std::ostringstream text;
    text << R"(Usage:
  vessaro-server serve [settings]     run the shortening service
  vessaro-server keys add [--admin] [--label TEXT]
                                      make a new application key (or, with --admin, a key that
                                      signs in to the admin page) and print it (shown only once)
  vessaro-server keys list            list keys: id, label, last two digits, created, revoked, rate
  vessaro-server keys revoke [--admin] ID
                                      revoke a key
  vessaro-server keys rate ID RATE [BURST]
                                      limit a key to RATE requests a second (bursts of BURST);
                                      "keys rate ID default" returns it to the global setting
  vessaro-server migrate              bring the database schema up to date and exit
  vessaro-server links add URL [--alias NAME] [--expires T] [--max-visits N] [--key ID]
                                      make a link as the API does: a chosen name, an end
                                      (RFC 3339 UTC time), a most of visits; the operator's
                                      own without --key
  vessaro-server links list [--code C] [--key ID] [--host H] [--contains TEXT]
                            [--state STATE] [--limit N] [--csv]
                                      list links, newest first: TEXT anywhere in the long URL,
                                      STATE active, disabled, deleted, ended or expired;
                                      --csv: every match (or N) as CSV
  vessaro-server links show CODE      a link with its visits of the last 30 days
  vessaro-server links disable|enable|delete CODE [--reason TEXT]
                                      take a link down (410), bring it back, or delete it
                                      (404; the code is never given out again)
  vessaro-server block add HOST [--reason TEXT]
                                      refuse new links to HOST and names under it, and
                                      disable its existing links
  vessaro-server block list | block remove HOST
  vessaro-server audit [--limit N] [--before ID]
                                      the audit log, newest first: who did which admin action
                                      (on the admin page or here), on what, when, from where
  vessaro-server backup FILE          a consistent copy of a SQLite database, taken while it serves
  vessaro-server restore FILE         replace a SQLite database with a backup, with the server stopped
  vessaro-server copy --from DB --to DB
                                      copy everything between databases (SQLite and PostgreSQL,
                                      either way); checks counts and checksums; safe to rerun
  vessaro-server --version            print the program's version

Every command but copy takes --database sqlite:PATH or postgresql://... (VESSARO_DATABASE); only
serve, migrate and keys add make one that does not exist. Every command takes --key-secret-file PATH
(VESSARO_KEY_SECRET_FILE): 32 random bytes the keys' digests are made with, made on first use by serve,
migrate or keys add; default key-secret beside an SQLite database, else in the data folder. The
database records a check of it and those three refuse another secret, naming the file.

)" << describe(kServeSettings);
    // program_options leaves a space at the end of a wrapped line.
    std::string usage = text.str();
    // Each search goes on from where the last space was erased, so the text is passed over once.
    // One space is taken from each line end that has any.
    for (auto space = usage.find(" \n"); space != std::string::npos; space = usage.find(" \n", space))
        usage.erase(space, 1);
    return usage;
}

} // namespace vessaro::server
