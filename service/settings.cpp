#include "settings.h"

#include "store/store_factory.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <span>
#include <thread>

namespace vessaro::server {

namespace urls = boost::urls;

namespace {

template <typename T> T number(const std::string &name, const std::string &text, T min, T max)
{
    T value {};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        throw SettingsError("The setting " + name + " must be a number from " + std::to_string(min) + " to "
            + std::to_string(max) + ", not \"" + text + "\".");
    return value;
}

struct Option
{
    const char *flag;
    const char *env;
};

constexpr Option kServeOptions[] = {
    { "--listen", "VESSARO_LISTEN" },
    { "--admin-listen", "VESSARO_ADMIN_LISTEN" },
    { "--public-url", "VESSARO_PUBLIC_URL" },
    { "--database", "VESSARO_DATABASE" },
    { "--threads", "VESSARO_THREADS" },
    { "--redirect-status", "VESSARO_REDIRECT_STATUS" },
    { "--rate", "VESSARO_RATE" },
    { "--burst", "VESSARO_BURST" },
    { "--cache-entries", "VESSARO_CACHE_ENTRIES" },
    { "--key-cache-seconds", "VESSARO_KEY_CACHE_SECONDS" },
    { "--key-failures-per-minute", "VESSARO_KEY_FAILURES_PER_MINUTE" },
    { "--trust-proxy", "VESSARO_TRUST_PROXY" },
};

// flag -> value, from the environment first and the command line over it.
std::map<std::string, std::string> collect(
    const std::vector<std::string> &args, const Environment &env, std::span<const Option> known)
{
    std::map<std::string, std::string> values;
    for (const Option &o : known) {
        if (auto v = env(o.env))
            values[o.flag] = *v;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        std::optional<std::string> value;
        if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
            value = flag.substr(eq + 1);
            flag = flag.substr(0, eq);
        }
        const bool isKnown
            = std::any_of(known.begin(), known.end(), [&](const Option &o) { return flag == o.flag; });
        if (!isKnown)
            throw SettingsError("Unknown setting \"" + flag + "\"; see vessaro-server --help.");
        if (!value) {
            if (i + 1 >= args.size())
                throw SettingsError("The setting " + flag + " needs a value.");
            value = args[++i];
        }
        values[flag] = *value;
    }
    return values;
}

} // namespace

Environment processEnvironment()
{
    return [](const char *name) -> std::optional<std::string> {
        const char *v = std::getenv(name);
        if (!v)
            return std::nullopt;
        return std::string(v);
    };
}

void parseListen(const std::string &text, HttpServerOptions &options)
{
    std::string host;
    std::string port;
    if (text.starts_with("[")) {
        const auto close = text.find("]:");
        if (close == std::string::npos)
            throw SettingsError("The listen address must be HOST:PORT, e.g. 127.0.0.1:8080 or [::1]:8080.");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon)
            throw SettingsError("The listen address must be HOST:PORT, e.g. 127.0.0.1:8080 or [::1]:8080.");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host == "localhost")
        host = "127.0.0.1";
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (ec)
        throw SettingsError("The listen address \"" + host + "\" is not an IP address.");
    options.address = host;
    options.port = number<unsigned short>("--listen (port)", port, 0, 65535);
}

std::string checkedPublicUrl(const std::string &text)
{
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

ServeSettings parseServeSettings(const std::vector<std::string> &args, const Environment &env)
{
    auto values = collect(args, env, kServeOptions);
    ServeSettings s;
    parseListen(values.count("--listen") ? values["--listen"] : "127.0.0.1:8080", s.http);
    parseListen(values.count("--admin-listen") ? values["--admin-listen"] : "127.0.0.1:8081", s.admin);
    s.admin.threads = 1;
    if (values.count("--public-url")) {
        s.service.public_url = checkedPublicUrl(values["--public-url"]);
    } else {
        const auto address = boost::asio::ip::make_address(s.http.address);
        if (address.is_unspecified())
            throw SettingsError("Listening on all addresses needs the public URL: set --public-url.");
        const std::string host = address.is_v6() ? "[" + s.http.address + "]" : s.http.address;
        // With port 0 the public URL is completed once the port is known.
        s.service.public_url = "http://" + host + ":" + std::to_string(s.http.port);
    }
    s.database = values.count("--database") ? values["--database"] : defaultDatabase();
    if (!s.database.starts_with("sqlite:") && !s.database.starts_with("postgresql://")
        && !s.database.starts_with("postgres://"))
        throw SettingsError("The database must be sqlite:PATH or a postgresql:// URL.");
    if (s.database == "sqlite:")
        throw SettingsError("The database setting sqlite: needs a file path after the colon.");
    s.http.threads = values.count("--threads") ? number<unsigned>("--threads", values["--threads"], 1, 256)
                                               : std::max(1u, std::thread::hardware_concurrency());
    if (values.count("--redirect-status")) {
        const int status = number<int>("--redirect-status", values["--redirect-status"], 301, 308);
        if (status != 301 && status != 302 && status != 307 && status != 308)
            throw SettingsError("The redirect status must be 301, 302, 307 or 308.");
        s.service.redirect_status = status;
    }
    if (values.count("--rate"))
        s.service.rate_per_second = number<double>("--rate", values["--rate"], 0, 1e9);
    if (values.count("--burst"))
        s.service.burst = number<double>("--burst", values["--burst"], 0, 1e9);
    if (values.count("--cache-entries"))
        s.service.cache_entries
            = number<std::size_t>("--cache-entries", values["--cache-entries"], 0, 100000000);
    if (values.count("--key-cache-seconds"))
        s.service.key_cache_ttl = std::chrono::milliseconds(std::int64_t(
            1000 * number<double>("--key-cache-seconds", values["--key-cache-seconds"], 0, 3600)));
    if (values.count("--key-failures-per-minute"))
        s.service.key_failures_per_minute
            = number<int>("--key-failures-per-minute", values["--key-failures-per-minute"], 1, 1000000);
    if (values.count("--trust-proxy")) {
        const std::string v = values["--trust-proxy"];
        if (v != "yes" && v != "no")
            throw SettingsError("The setting --trust-proxy must be yes or no.");
        s.service.trust_proxy = v == "yes";
    }
    return s;
}

std::string takeDatabaseSetting(std::vector<std::string> &args, const Environment &env)
{
    std::optional<std::string> database;
    for (std::size_t i = 0; i < args.size();) {
        if (args[i] == "--database") {
            if (i + 1 >= args.size())
                throw SettingsError("The setting --database needs a value.");
            database = args[i + 1];
            args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
        } else if (args[i].starts_with("--database=")) {
            database = args[i].substr(11);
            args.erase(args.begin() + long(i));
        } else {
            ++i;
        }
    }
    if (!database)
        database = env("VESSARO_DATABASE");
    if (!database)
        database = defaultDatabase();
    return *database;
}

const char *usageText()
{
    return R"(Usage:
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
  vessaro-server links list [--code C] [--key ID] [--host H] [--limit N]
                                      list links, newest first
  vessaro-server links show CODE      a link with its visits of the last 30 days
  vessaro-server links disable|enable|delete CODE [--reason TEXT]
                                      take a link down (410), bring it back, or delete it
                                      (404; the code is never given out again)
  vessaro-server block add HOST [--reason TEXT]
                                      refuse new links to HOST and names under it, and
                                      disable its existing links
  vessaro-server block list | block remove HOST
  vessaro-server backup FILE          a consistent copy of a SQLite database, taken while it serves
  vessaro-server copy --from DB --to DB
                                      copy everything between databases (SQLite and PostgreSQL,
                                      either way); checks counts and checksums; safe to rerun

Every command but copy takes --database sqlite:PATH or postgresql://... (VESSARO_DATABASE).

Settings of serve (environment variable in brackets; the command line wins):
  --listen HOST:PORT              address to listen on, default 127.0.0.1:8080 (VESSARO_LISTEN)
  --admin-listen HOST:PORT        address of the admin page and /metrics, default 127.0.0.1:8081
                                  (VESSARO_ADMIN_LISTEN)
  --public-url URL                base of the short URLs, default http://LISTEN (VESSARO_PUBLIC_URL)
  --database DB                   default sqlite:$XDG_DATA_HOME/vessaro/vessaro.db (VESSARO_DATABASE)
  --threads N                     network threads, default one per core (VESSARO_THREADS)
  --redirect-status N             301, 302, 307 or 308, default 302 (VESSARO_REDIRECT_STATUS)
  --rate R                        requests a second per key, 0 for no limit (default) (VESSARO_RATE)
  --burst B                       requests a key may send at once, default R (VESSARO_BURST)
  --cache-entries N               links kept in memory for redirects, default 100000 (VESSARO_CACHE_ENTRIES)
  --key-cache-seconds S           how long a looked-up key is trusted, default 5 (VESSARO_KEY_CACHE_SECONDS)
  --key-failures-per-minute N     wrong keys an address may send a minute, default 10
                                  (VESSARO_KEY_FAILURES_PER_MINUTE)
  --trust-proxy yes|no            behind nginx on this machine: the client address is its
                                  X-Real-IP header, default no (VESSARO_TRUST_PROXY)
)";
}

} // namespace vessaro::server
