// The service's parts that have rules of their own: settings, limits, the
// redirect cache, codes and the group committer (on a real SQLite file).

#include "api/access_log.h"
#include "api/codes.h"
#include "api/keys.h"
#include "api/link_cache.h"
#include "api/rate_limits.h"
#include "api/visits.h"
#include "process.h"
#include "settings.h"
#include "store/committer.h"
#include "store/sqlite/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace vessaro::server {
namespace {

// Builds the variable lookup the parser takes as an argument, so each test decides which variables
// exist and no real environment variable reaches the parser through it.
Environment fakeEnvironment(std::map<std::string, std::string> values)
{
    // The map is captured by value because the parser calls the lambda after this function has
    // returned; a reference to the parameter would dangle by then.
    return [values](const char *name) -> std::optional<std::string> {
        const auto it = values.find(name);
        // A name missing from the map gives no value at all, which the parser can tell from a
        // variable that is set but empty.
        if (it == values.end())
            return std::nullopt;
        return it->second;
    };
}

TEST(Settings, DefaultsListenOnLoopbackWithAMatchingPublicUrl)
{
    // Only the start and the end of the default database are checked below, so the folder in
    // between may change without breaking the test.
    const ServeSettings s = parseServeSettings({}, fakeEnvironment({ { "XDG_DATA_HOME", "/nowhere" } }));
    EXPECT_EQ(s.http.address, "127.0.0.1");
    EXPECT_EQ(s.http.port, 8080);
    EXPECT_EQ(s.service.public_url, "http://127.0.0.1:8080");
    EXPECT_EQ(s.service.redirect_status, 302);
    EXPECT_EQ(s.service.rate_per_second, 0);
    EXPECT_TRUE(s.database.starts_with("sqlite:")) << s.database;
    EXPECT_TRUE(s.database.ends_with("/vessaro/vessaro.db")) << s.database;
}

TEST(Settings, CommandLineWinsOverTheEnvironment)
{
    // The sources are merged setting by setting, not one source as a whole over the other. The
    // rate is in both, so 3 beats 1, while the burst and the database are only in the environment
    // and still arrive. The arguments also mix both spellings, "--rate=3" and a flag followed by
    // its value.
    const ServeSettings s = parseServeSettings(
        { "--listen", "[::1]:9000", "--rate=3", "--public-url", "https://s.example.com/" },
        fakeEnvironment({ { "VESSARO_LISTEN", "127.0.0.1:1" }, { "VESSARO_RATE", "1" },
            { "VESSARO_BURST", "7" }, { "VESSARO_DATABASE", "postgresql://db.example/vessaro" } }));
    // The brackets only separate an IPv6 host from its port: "[::1]:9000" is kept as "::1" and
    // 9000.
    EXPECT_EQ(s.http.address, "::1");
    EXPECT_EQ(s.http.port, 9000);
    EXPECT_EQ(s.service.rate_per_second, 3);
    EXPECT_EQ(s.service.burst, 7);
    // The slash at the end of the given URL is dropped, so the stored form matches the default
    // one, which has none either.
    EXPECT_EQ(s.service.public_url, "https://s.example.com");
    EXPECT_EQ(s.database, "postgresql://db.example/vessaro");
    EXPECT_GT(s.service.lookup_threads, 0u) << "PostgreSQL lookups would stall the network threads";
}

// The soft limit of file descriptors set for a while, as a service unit's
// LimitNOFILE sets it.
class DescriptorLimit
{
public:
    // The present limit is read first and copied, so that only the soft value changes and the hard
    // one stays as it was. Lowering the hard limit could not be undone by an unprivileged process.
    explicit DescriptorLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit limit = m_saved;
        limit.rlim_cur = soft;
        // A soft limit above the hard one is not even tried. The result is kept for set(), which a
        // test has to ask before it relies on the new limit.
        m_set = soft <= m_saved.rlim_max && setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    // The limit belongs to the whole process, so it must be put back however the scope is left,
    // including by the early return of a failed ASSERT_TRUE.
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &m_saved); }
    bool set() const { return m_set; }

private:
    rlimit m_saved {};
    bool m_set = false;
};

TEST(Settings, ConnectionCapsFollowTheDescriptorLimitAndTheProxy)
{
    const auto env = fakeEnvironment({ { "XDG_DATA_HOME", "/nowhere" } });
    {
        // The block ends before the next limit is set, so that each object saves and restores the
        // limit the process began with.
        DescriptorLimit limit(1000);
        ASSERT_TRUE(limit.set()) << "the hard limit is below 1000";
        EXPECT_EQ(parseServeSettings({}, env).http.max_connections, 936u) << "the limit less 64";
    }
    {
        // Of 100 descriptors, taking off 64 would leave 36. The expected cap is 50, so the half
        // applies where the subtraction would leave less.
        DescriptorLimit limit(100);
        ASSERT_TRUE(limit.set());
        EXPECT_EQ(parseServeSettings({}, env).http.max_connections, 50u) << "half of a small limit";
    }
    const ServeSettings alone = parseServeSettings({}, env);
    EXPECT_EQ(alone.http.max_connections_per_address, 256u);
    EXPECT_EQ(alone.service.key_failures_per_minute_total, 1000);
    // Behind a proxy the connections come from the proxy's own address, so a cap per address would
    // count all its clients as one. Trusting the proxy therefore turns the default of 256 into 0,
    // no cap.
    const ServeSettings behindProxy = parseServeSettings({ "--trust-proxy", "yes" }, env);
    EXPECT_EQ(behindProxy.http.max_connections_per_address, 0u);
    const ServeSettings set
        = parseServeSettings({ "--max-connections", "50", "--max-connections-per-address=5",
                                 "--key-failures-per-minute-total", "20" },
            env);
    EXPECT_EQ(set.http.max_connections, 50u);
    EXPECT_EQ(set.http.max_connections_per_address, 5u);
    EXPECT_EQ(set.service.key_failures_per_minute_total, 20);
    // A negative number is refused rather than wrapped into a huge unsigned cap.
    EXPECT_THROW(parseServeSettings({ "--max-connections", "-1" }, env), SettingsError);
    EXPECT_THROW(parseServeSettings({ "--key-failures-per-minute-total", "0" }, env), SettingsError);
}

TEST(Settings, DatabaseOfTheKeysCommands)
{
    // The argument list is changed in place: the flag and its value are taken out and the other
    // words keep their order, so the keys command that parses the rest never meets --database.
    std::vector<std::string> args { "add", "--database", "sqlite:/tmp/x.db", "--label", "a" };
    EXPECT_EQ(takeDatabaseSetting(args, fakeEnvironment({})), "sqlite:/tmp/x.db");
    EXPECT_EQ(args, (std::vector<std::string> { "add", "--label", "a" }));
    std::vector<std::string> none { "list" };
    EXPECT_EQ(takeDatabaseSetting(none, fakeEnvironment({ { "VESSARO_DATABASE", "sqlite:/e.db" } })),
        "sqlite:/e.db");
}

// The defaults as the parser takes them and as --help says them: both read
// the settings table.
TEST(Settings, EachDefaultIsTakenAsHelpSaysIt)
{
    const ServeSettings s = parseServeSettings({}, fakeEnvironment({ { "XDG_DATA_HOME", "/nowhere" } }));
    EXPECT_EQ(s.admin.address, "127.0.0.1");
    EXPECT_EQ(s.admin.port, 8081);
    EXPECT_EQ(s.service.cache_entries, 60000u);
    // The setting is given in seconds and held in milliseconds: the 5 that the help text prints is
    // 5000 here.
    EXPECT_EQ(s.service.key_cache_ttl, std::chrono::milliseconds(5000));
    EXPECT_EQ(s.service.key_failures_per_minute, 10);
    EXPECT_FALSE(s.service.trust_proxy);
    EXPECT_EQ(s.admin_page.key_failures_per_minute, 10);
    EXPECT_EQ(s.admin_page.key_failures_per_minute_total, 1000);
    EXPECT_EQ(s.admin_page.listen_address, "127.0.0.1");
    EXPECT_FALSE(s.admin_page.secure_cookies);
    EXPECT_TRUE(s.admin_page.host_names.empty());
    // The admin page counts wrong keys by the API's settings.
    const ServeSettings set = parseServeSettings(
        { "--key-failures-per-minute", "7", "--key-failures-per-minute-total", "70" }, fakeEnvironment({}));
    EXPECT_EQ(set.admin_page.key_failures_per_minute, 7);
    EXPECT_EQ(set.admin_page.key_failures_per_minute_total, 70);

    // --help with its lines joined.
    std::string help;
    // Each run of spaces and line breaks becomes one space, so "default\n      none" reads
    // "default none". The phrases below then match wherever the help text wraps its lines.
    for (const char c : usageText()) {
        if (c != ' ' && c != '\n')
            help += c;
        else if (!help.ends_with(' '))
            help += ' ';
    }
    // Each phrase ties a default to its variable's name, so a right number beside the wrong
    // setting does not pass. The closing parenthesis matters too: without it,
    // VESSARO_KEY_FAILURES_PER_MINUTE would also match the name that goes on with _TOTAL.
    for (const char *said : { "address to listen on, default 127.0.0.1:8080 (VESSARO_LISTEN)",
             "address of the admin page and /metrics, default 127.0.0.1:8081 (VESSARO_ADMIN_LISTEN)",
             "loopback addresses and localhost always, default none (VESSARO_ADMIN_HOST_NAMES)",
             "301, 302, 307 or 308, default 302 (VESSARO_REDIRECT_STATUS)",
             "requests a second per key, 0 for no limit, default 0 (VESSARO_RATE)",
             "links kept in memory for redirects, default 60000 (VESSARO_CACHE_ENTRIES)",
             "how long a looked-up key is trusted, default 5 (VESSARO_KEY_CACHE_SECONDS)",
             "may send a minute, default 10 (VESSARO_KEY_FAILURES_PER_MINUTE)",
             "may send a minute, default 1000 (VESSARO_KEY_FAILURES_PER_MINUTE_TOTAL)",
             "X-Real-IP header, default no (VESSARO_TRUST_PROXY)",
             "0 for no cap, default 256, none with --trust-proxy yes (VESSARO_MAX_CONNECTIONS_PER_ADDRESS)",
             "0 for none, default 2048 (VESSARO_SQLITE_MMAP_MB)",
             "page cache per connection, default 2 (VESSARO_SQLITE_CACHE_MB)" })
        EXPECT_NE(help.find(said), std::string::npos) << said << "\n" << help;
}

TEST(Settings, SqliteMapAndCacheHaveDefaultsAndTakeMegabytes)
{
    const ServeSettings defaults = parseServeSettings({}, fakeEnvironment({}));
    // Megabytes are turned into bytes by a shift of 20. The cast comes first because 2048 << 20 is
    // 2147483648, one more than a 32-bit int holds.
    EXPECT_EQ(defaults.sqlite.mmap_bytes, std::size_t(2048) << 20);
    EXPECT_EQ(defaults.sqlite.cache_bytes, std::size_t(2) << 20);
    // The default database is SQLite, which gets no lookup threads, unlike the PostgreSQL URL in
    // the command line test above.
    EXPECT_EQ(defaults.service.lookup_threads, 0u);
    const ServeSettings set = parseServeSettings(
        { "--sqlite-mmap-mb", "0" }, fakeEnvironment({ { "VESSARO_SQLITE_CACHE_MB", "16" } }));
    // Zero is a valid size for the memory map and means none, but the page cache refuses it, as
    // the last check shows.
    EXPECT_EQ(set.sqlite.mmap_bytes, 0u);
    EXPECT_EQ(set.sqlite.cache_bytes, std::size_t(16) << 20);
    EXPECT_THROW(parseServeSettings({ "--sqlite-cache-mb", "0" }, fakeEnvironment({})), SettingsError);
}

TEST(AccessLog, LinesFromManyThreadsArriveWholeOnceStopped)
{
    test::TempDir dir;
    const auto path = dir.path() / "access.log";
    std::FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(file);
    constexpr int kThreads = 4;
    constexpr int kLines = 5000; // several blocks per thread
    {
        // The log writes to a FILE that the test opened and closes itself. The inner block makes
        // sure the log is gone before fclose, so nothing can write to a closed file.
        AccessLog log(file);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value because the loop goes on changing t while the
            // threads run.
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i)
                    log.write("thread=" + std::to_string(t) + " line=" + std::to_string(i) + " end\n");
            });
        }
        // All writers are joined before stop(), so every line has been handed over by the time the
        // log is told to finish.
        for (auto &thread : threads)
            thread.join();
        log.stop();
    }
    std::fclose(file);
    std::ifstream in(path);
    // Holds the line number expected next from each thread. Lines of different threads may mix
    // freely; only the order within one thread is fixed.
    std::vector<int> next(kThreads, 0);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        int t = -1, i = -1;
        char end[4] = {};
        // All three fields must be read, so a line that was cut or mixed with another fails here.
        // The width in %3s leaves room for the terminating zero in the four bytes of end.
        ASSERT_EQ(std::sscanf(line.c_str(), "thread=%d line=%d %3s", &t, &i, end), 3) << line;
        ASSERT_STREQ(end, "end") << line;
        // Checked with ASSERT because t is the index into next on the following line.
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // The counter moves on with each comparison: a thread's first line must be 0, then 1, and
        // so on. A lost, doubled or swapped line shows as a mismatch.
        EXPECT_EQ(i, next[std::size_t(t)]++) << "a thread's lines out of order: " << line;
    }
    // The order check cannot notice lines missing at the end of a thread's output; the total of 4
    // * 5000 = 20000 does.
    EXPECT_EQ(lines, kThreads * kLines);
}

// Each numeric setting, from the command line and from the environment,
// refuses what is not a finite number.
TEST(Settings, NumbersRefuseNanAndInfinity)
{
    const std::vector<std::pair<std::string, std::string>> settings { { "--rate", "VESSARO_RATE" },
        { "--burst", "VESSARO_BURST" }, { "--key-cache-seconds", "VESSARO_KEY_CACHE_SECONDS" },
        { "--threads", "VESSARO_THREADS" }, { "--redirect-status", "VESSARO_REDIRECT_STATUS" },
        { "--cache-entries", "VESSARO_CACHE_ENTRIES" },
        { "--key-failures-per-minute", "VESSARO_KEY_FAILURES_PER_MINUTE" },
        { "--sqlite-mmap-mb", "VESSARO_SQLITE_MMAP_MB" },
        { "--sqlite-cache-mb", "VESSARO_SQLITE_CACHE_MB" } };
    for (const auto &[flag, env] : settings) {
        // The last value is written as an ordinary number, but 1e999 is far above the largest
        // double, about 1.8e308, so it has to be refused like a spelled infinity.
        for (const std::string value : { "nan", "NaN", "-nan", "inf", "-inf", "infinity", "1e999" }) {
            EXPECT_THROW(parseServeSettings({ flag, value }, fakeEnvironment({})), SettingsError)
                << flag << " " << value;
            EXPECT_THROW(parseServeSettings({}, fakeEnvironment({ { env, value } })), SettingsError)
                << env << "=" << value;
        }
    }
}

TEST(Settings, WordsThatAreNotSettingsAreRefused)
{
    // In turn: a word without a flag, a second value after a complete setting, a short flag, an
    // abbreviated flag and a flag without its value. "--rat" shows that a unique prefix is not
    // completed to "--rate".
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>> {
             { "extra" }, { "--rate", "1", "2" }, { "-r", "1" }, { "--rat", "1" }, { "--rate" } })
        EXPECT_THROW(parseServeSettings(args, fakeEnvironment({})), SettingsError) << args.front();
}

TEST(Settings, ASettingGivenTwiceTakesItsLastValue)
{
    // The two spellings are mixed on purpose: the later one wins whichever form it has.
    const ServeSettings s = parseServeSettings({ "--rate", "1", "--rate=2" }, fakeEnvironment({}));
    EXPECT_EQ(s.service.rate_per_second, 2);
}

TEST(Settings, HelpNamesEverySettingWithItsEnvironmentVariable)
{
    const std::string help = usageText();
    for (const char *line :
        { "--listen HOST:PORT", "(VESSARO_LISTEN)", "--public-url URL", "(VESSARO_PUBLIC_URL)",
            "--database DB", "(VESSARO_DATABASE)", "--threads N", "(VESSARO_THREADS)", "--redirect-status N",
            "(VESSARO_REDIRECT_STATUS)", "--rate R", "(VESSARO_RATE)", "--burst B", "(VESSARO_BURST)",
            "--cache-entries N", "(VESSARO_CACHE_ENTRIES)", "--key-cache-seconds S",
            "(VESSARO_KEY_CACHE_SECONDS)", "--key-failures-per-minute N", "(VESSARO_KEY_FAILURES_PER_MINUTE)",
            "--trust-proxy yes|no", "(VESSARO_TRUST_PROXY)", "--sqlite-mmap-mb N", "(VESSARO_SQLITE_MMAP_MB)",
            "--sqlite-cache-mb N", "(VESSARO_SQLITE_CACHE_MB)", "--version" })
        EXPECT_NE(help.find(line), std::string::npos) << line;
}

TEST(KeyRateLimiter, TokenBucketRefillsAtTheRate)
{
    // take() returns nothing when the request may pass and the seconds to wait when it may not, so
    // EXPECT_FALSE here means "let through". The time is passed in, which lets the test move the
    // clock without sleeping.
    KeyRateLimiter limiter;
    const auto t0 = Clock::now();
    EXPECT_FALSE(limiter.take(1, 2.0, 3.0, t0));
    EXPECT_FALSE(limiter.take(1, 2.0, 3.0, t0));
    EXPECT_FALSE(limiter.take(1, 2.0, 3.0, t0));
    // The bucket starts full with its burst of 3 and the three calls above emptied it. One token
    // at 2 a second takes 1 / 2 = 0.5 seconds.
    const auto wait = limiter.take(1, 2.0, 3.0, t0);
    ASSERT_TRUE(wait);
    EXPECT_DOUBLE_EQ(*wait, 0.5);
    EXPECT_FALSE(limiter.take(2, 2.0, 3.0, t0)) << "another key has its own bucket";
    // Half a second at 2 a second brings exactly one token, so one call passes and the next is
    // refused. It also shows that the refused call at t0 cost nothing: had it taken a token on
    // credit, this call would fail.
    EXPECT_FALSE(limiter.take(1, 2.0, 3.0, t0 + std::chrono::milliseconds(500)));
    EXPECT_TRUE(limiter.take(1, 2.0, 3.0, t0 + std::chrono::milliseconds(500)));
    // A long pause fills the bucket to its burst, not beyond.
    const auto later = t0 + std::chrono::hours(1);
    // An hour at 2 a second would bring 7200 tokens, but only 3 calls pass before the fourth is
    // refused.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(limiter.take(1, 2.0, 3.0, later));
    EXPECT_TRUE(limiter.take(1, 2.0, 3.0, later));
    EXPECT_FALSE(limiter.take(3, 0.0, 0.0, later)) << "rate 0: no limit";
}

// One rule for a rate or a burst: the serve settings, keys rate and the admin
// page all read it with rateFromText.
TEST(Settings, RatesAreZeroOrFromAThousandthToABillion)
{
    // The refused rows cover different reasons: not finite, negative, above 1e9, or positive but
    // below 0.001. The text must also be a plain decimal number from its first character to its
    // last, so " 1", "1x" and "0x10" fail although a number could be read from part of them.
    const struct
    {
        const char *text;
        std::optional<double> rate; // nothing: refused
    } rows[] = { { "0", 0.0 }, { "0.001", 0.001 }, { "0.5", 0.5 }, { "1e9", 1e9 }, { "1000000000", 1e9 },
        { "nan", {} }, { "-nan", {} }, { "inf", {} }, { "-inf", {} }, { "infinity", {} }, { "1e-300", {} },
        { "1e-400", {} }, { "5e-324", {} }, { "0.0009", {} }, { "1000000001", {} }, { "-1", {} }, { "", {} },
        { " 1", {} }, { "1x", {} }, { "0x10", {} } };
    for (const auto &row : rows) {
        EXPECT_EQ(rateFromText(row.text), row.rate) << row.text;
        // The same row also goes through the parser for both flags, so neither can drift away from
        // rateFromText.
        for (const char *flag : { "--rate", "--burst" }) {
            if (row.rate)
                EXPECT_NO_THROW(parseServeSettings({ flag, row.text }, fakeEnvironment({})))
                    << flag << row.text;
            else
                EXPECT_THROW(parseServeSettings({ flag, row.text }, fakeEnvironment({})), SettingsError)
                    << flag << " " << row.text;
        }
    }
}

// A rate stored before the rule (the admin page took 1e-300, nan and inf)
// still gets a wait a Retry-After can say.
TEST(KeyRateLimiter, EveryStoredRateGivesAWaitOfADayAtMost)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A stored rate too small to be useful gives the longest wait instead of 1e300 seconds, and
    // kLeastRate gives 1 / 0.001 = 1000. A rate that is NaN, infinite, zero or negative means no
    // limit. A burst that is NaN, negative or below one still lets one request through, or a key
    // could never be used.
    const struct
    {
        double rate;
        double burst;
        std::optional<double> second_wait; // nothing: no limit
    } rows[] = { { 1e-300, 1, kLongestWaitSeconds }, { 5e-324, 1, kLongestWaitSeconds },
        { kLeastRate, 1, 1000 }, { 1e-300, nan, kLongestWaitSeconds }, { 1e-300, -inf, kLongestWaitSeconds },
        { 1e-300, 0.5, kLongestWaitSeconds }, { nan, 1, {} }, { inf, 1, {} }, { -1, 1, {} }, { 0, nan, {} } };
    const auto t0 = Clock::now();
    std::int64_t id = 0;
    for (const auto &row : rows) {
        // Each row gets a new limiter and id, so no tokens are left over from the row before.
        KeyRateLimiter limiter;
        ++id;
        // The first request passes in every row. The second comes at the same instant, so no
        // refill blurs the wait it is given.
        EXPECT_FALSE(limiter.take(id, row.rate, row.burst, t0)) << id;
        EXPECT_EQ(limiter.take(id, row.rate, row.burst, t0), row.second_wait) << id;
    }
    // An infinite burst is a large one, not an endless one.
    KeyRateLimiter limiter;
    EXPECT_FALSE(limiter.take(1, 1, inf, t0));
    EXPECT_TRUE(limiter.take(1, 1, inf, t0).value_or(0) <= 1.0);
}

TEST(KeyFailureLimiter, PastTheCeilingOnlyAKeyItsClientProvedIsKnown)
{
    // The last two values rule this test: a proof holds for 3600 seconds, and the table of proofs
    // has room for two.
    KeyFailureLimiter limiter({ 3, 10, std::chrono::seconds(60), 100, std::chrono::seconds(3600), 2 });
    const auto t0 = Clock::now();
    const std::string key(64, 'a');
    const std::string other(64, 'b');
    limiter.recordSuccess("192.0.2.1", key, t0);
    EXPECT_TRUE(limiter.proven("192.0.2.1", key, t0));
    EXPECT_TRUE(limiter.proven("::ffff:192.0.2.1", key, t0)) << "the same client";
    EXPECT_FALSE(limiter.proven("192.0.2.1", other, t0)) << "another key";
    EXPECT_FALSE(limiter.proven("192.0.2.2", key, t0)) << "another client";
    // The end of the period is exclusive: at exactly 3600 seconds the proof no longer counts.
    EXPECT_FALSE(limiter.proven("192.0.2.1", key, t0 + std::chrono::seconds(3600))) << "too long ago";
    // A new success restarts the period, so this proof lasts until 3000 + 3600 = 6600 seconds and
    // is still good at 3600.
    limiter.recordSuccess("192.0.2.1", key, t0 + std::chrono::seconds(3000));
    EXPECT_TRUE(limiter.proven("192.0.2.1", key, t0 + std::chrono::seconds(3600))) << "proved again";
    // The table keeps the two proved most recently.
    limiter.recordSuccess("192.0.2.2", key, t0);
    // This third client pushes out the first. Being recent goes by the order of the calls, not by
    // the times passed in: the first client's proof carries the latest time of the three and is
    // still the one to go.
    limiter.recordSuccess("192.0.2.3", key, t0);
    EXPECT_FALSE(limiter.proven("192.0.2.1", key, t0));
    EXPECT_TRUE(limiter.proven("192.0.2.3", key, t0));
}

TEST(KeyFailureLimiter, BlocksAnAddressForTheRestOfItsWindow)
{
    KeyFailureLimiter limiter({ 3, 0, std::chrono::seconds(60) });
    const auto t0 = Clock::now();
    // Each failure is preceded by a question, so the client is seen to be open after zero, one and
    // two failures. Only the third closes it.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(limiter.blocked("192.0.2.1", t0));
        limiter.recordFailure("192.0.2.1", t0);
    }
    // blocked() returns the seconds left: 60 of the window less the 20 gone by makes 40.
    EXPECT_EQ(limiter.blocked("192.0.2.1", t0 + std::chrono::seconds(20)), 40);
    EXPECT_FALSE(limiter.blocked("192.0.2.2", t0));
    // At exactly 60 seconds the window is over and the client may try again.
    EXPECT_FALSE(limiter.blocked("192.0.2.1", t0 + std::chrono::seconds(60)));
}

// Three wrong keys a client, ten of all clients, a table of four clients.
struct FailureCase
{
    const char *name;
    std::vector<std::string> failures; // in order, all at one time
    // Asked about once all failures are in. It may differ from the failing addresses, which is how
    // a row shows which addresses count as one client.
    std::string asking;
    bool blocked;
    // Has a default so that rows not concerned with the ceiling can leave it out.
    bool ceiling = false;
};

// GoogleTest prints a failing parameter with this operator. It has to stay in the namespace of
// FailureCase, where argument-dependent lookup finds it.
std::ostream &operator<<(std::ostream &out, const FailureCase &c)
{
    return out << c.name;
}

std::vector<std::string> times(int n, const std::string &address)
{
    return std::vector<std::string>(std::size_t(n), address);
}

// The attacker's three, then more new clients than the table holds, the
// attacker trying again between them.
std::vector<std::string> attackerAmongNewClients(const std::string &attacker, const std::string &prefix)
{
    std::vector<std::string> sequence = times(3, attacker);
    // Six newcomers are more than the four places of the table. The attacker asks after each one,
    // so it is never the least recently seen client when a place is needed. With 3 + 6 = 9
    // failures, the sequence also stays under the ceiling of ten.
    for (int i = 0; i < 6; ++i) {
        sequence.push_back(prefix + std::to_string(i + 1));
        sequence.push_back("=" + attacker); // "=": asks, without a failure
    }
    return sequence;
}

class FailureTable : public ::testing::TestWithParam<FailureCase>
{
};

// IPv6 clients are grouped by their first 64 bits, so three failures from three addresses of one
// network block a fourth address there. The lambda makes each row's name part of its test name, so
// names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(KeyFailureLimiter, FailureTable,
    ::testing::Values(FailureCase { "ipv4_exact", times(3, "192.0.2.1"), "192.0.2.1", true },
        FailureCase { "ipv4_neighbour_apart", times(3, "192.0.2.1"), "192.0.2.2", false },
        FailureCase { "ipv4_mapped_is_the_ipv4", times(3, "::ffff:192.0.2.1"), "192.0.2.1", true },
        FailureCase { "ipv6_same_64_shares",
            { "2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2:abcd::9" },
            "2001:db8:1:2:1234::5", true },
        FailureCase { "ipv6_other_64_apart", times(3, "2001:db8:1:2::1"), "2001:db8:1:3::1", false },
        FailureCase { "filling_the_table_keeps_an_ipv4_attacker",
            attackerAmongNewClients("192.0.2.66", "198.51.100."), "192.0.2.66", true },
        FailureCase { "filling_the_table_keeps_an_ipv6_attacker",
            attackerAmongNewClients("2001:db8:66::1", "2001:db8:77:"), "2001:db8:66::2", true },
        FailureCase { "least_recent_client_is_the_one_forgotten",
            { "192.0.2.1", "192.0.2.1", "192.0.2.1", "198.51.100.1", "198.51.100.2", "198.51.100.3",
                "198.51.100.4" },
            "192.0.2.1", false },
        FailureCase { "ceiling_of_all_clients",
            { "192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.7",
                "192.0.2.8", "192.0.2.9", "192.0.2.10" },
            "203.0.113.1", false, true },
        FailureCase { "under_the_ceiling",
            { "192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.7",
                "192.0.2.8", "192.0.2.9" },
            "203.0.113.1", false, false }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(FailureTable, CountsPerClient)
{
    const FailureCase &row = GetParam();
    KeyFailureLimiter limiter({ 3, 10, std::chrono::seconds(60), 4 });
    const auto t0 = Clock::now();
    for (const std::string &address : row.failures) {
        // Asked only for its side effect of marking the client as recently seen; the answer is of
        // no interest here.
        if (address.starts_with("="))
            limiter.blocked(address.substr(1), t0);
        else
            limiter.recordFailure(address, t0);
    }
    EXPECT_EQ(limiter.blocked(row.asking, t0).has_value(), row.blocked);
    // In the ceiling row ten clients fail once each, so none is blocked but the total reaches ten.
    // The table holds only four of them, so the total must be counted apart from it: a sum over
    // the table would give 4.
    EXPECT_EQ(limiter.ceilingReached(t0).has_value(), row.ceiling);
    // Everything is forgotten once the minute is over.
    EXPECT_FALSE(limiter.blocked(row.asking, t0 + std::chrono::seconds(60)));
    EXPECT_FALSE(limiter.ceilingReached(t0 + std::chrono::seconds(60)));
}

TEST(LinkCache, StaysBoundedAndKeepsWhatIsUsed)
{
    LinkCache cache(100);
    cache.insert("hot0000", "http://example.com/hot");
    for (int i = 0; i < 1000; ++i) {
        cache.insert("c" + std::to_string(100000 + i), "http://example.com/" + std::to_string(i));
        // The lookup is what keeps this link alive: being found carries it into the newer
        // generation. The links inserted in the loop are not asked for, so the early ones drop
        // out.
        EXPECT_TRUE(cache.find("hot0000")) << i;
        EXPECT_LE(cache.size(), 100u);
    }
    EXPECT_FALSE(cache.find("c100000"));
    EXPECT_EQ(cache.find("c100999"), "http://example.com/999");
    // A size of zero turns the cache off: inserting is allowed and keeps nothing.
    LinkCache off(0);
    off.insert("a", "b");
    EXPECT_FALSE(off.find("a"));
}

TEST(LinkCache, LongUrlsTurnGenerationsOverBeforeTheirCount)
{
    LinkCache cache(100); // two generations of 50 links or 50 * kUrlBytesPerLink bytes
    // Each URL takes the byte share of ten links plus 19 bytes of prefix, so about five fill a
    // generation meant for 50. All 30 would fit by their count alone.
    const std::string longPath(LinkCache::kUrlBytesPerLink * 10, 'p');
    for (int i = 0; i < 30; ++i)
        cache.insert("L" + std::to_string(100000 + i), "http://example.com/" + longPath);
    EXPECT_LT(cache.size(), 20u) << "bounded by bytes as well as by links";
    EXPECT_TRUE(cache.find("L100029"));
    // 60 shares of bytes are more than the 50 a whole generation has, so no turnover could make
    // room for this URL.
    cache.insert("huge000", "http://example.com/" + std::string(LinkCache::kUrlBytesPerLink * 60, 'h'));
    EXPECT_FALSE(cache.find("huge000")) << "a URL larger than a generation is not kept";
}

// --cache-entries 50000000 with long URLs fills a generation past 4 GiB. The
// URLs here are written past that mark at once (the bytes before it are never
// touched), and each must come back whole and its own.
TEST(LinkCache, URLsPast4GiBOfAGenerationComeBackWhole)
{
    // Just over 2 to the power of 32, where an offset kept in 32 bits would wrap round to a small
    // number and the URLs would land on the wrong bytes. The cast is needed because shifting a
    // 32-bit int by 32 is undefined.
    const std::size_t past4GiB = (std::size_t(1) << 32) + 4096;
    LinkCache cache(1000, past4GiB);
    const std::string urls[] = { "http://far.example/first", "http://far.example/second",
        "http://far.example/" + std::string(300, 'x') };
    for (std::size_t i = 0; i < std::size(urls); ++i)
        cache.insert("far000" + std::to_string(i), urls[i]);
    for (std::size_t i = 0; i < std::size(urls); ++i)
        EXPECT_EQ(cache.find("far000" + std::to_string(i)), urls[i]) << i;
    // The most a server accepts is addressed whole.
    const std::size_t most
        = parseServeSettings({ "--cache-entries", "100000000" }, fakeEnvironment({})).service.cache_entries;
    EXPECT_THROW(parseServeSettings({ "--cache-entries", "100000001" }, fakeEnvironment({})), SettingsError);
    // Adds the largest accepted cache's generation to the starting position used above and checks
    // that even this sum is an offset the cache can store.
    EXPECT_LE(past4GiB + LinkCache::urlBytesOfAGeneration(most), LinkCache::kMaxOffset);
}

// A link forgotten while its URL was read from the store is not cached from
// that read: what was read may be what the change took down.
TEST(LinkCache, AReadOverlappingAForgetIsNotKept)
{
    LinkCache cache(100);
    // A reader takes this count before it reads the store and hands it to insert(), which can then
    // tell whether something was forgotten in between.
    const std::uint64_t before = cache.forgets();
    // Clearing counts as forgetting even though the cache holds nothing yet, so the insert with
    // the older count is dropped.
    cache.clear();
    cache.insert("late000", "http://e.example/taken-down", before);
    EXPECT_FALSE(cache.find("late000"));
    cache.insert("late000", "http://e.example/current", cache.forgets());
    EXPECT_EQ(cache.find("late000"), "http://e.example/current");
}

// erasing often has to move later links of a probe run back.
TEST(LinkCache, ErasingKeepsEveryOtherLinkFindable)
{
    // The size matters: 4000 gives two generations of 2000 links, and only 1500 different codes
    // are used. Links then leave only when erased, and the plain map can predict every answer.
    LinkCache cache(4000);
    std::map<std::string, std::string> model;
    // The fixed seed repeats the same steps in each run, so a failure reported at some step can be
    // reproduced.
    std::mt19937 random(7);
    for (int step = 0; step < 20000; ++step) {
        const std::string code = "k" + std::to_string(100000 + random() % 1500);
        switch (random() % 3) {
        case 0:
            cache.insert(code, "http://e.example/" + code);
            model[code] = "http://e.example/" + code;
            break;
        case 1:
            cache.erase(code);
            model.erase(code);
            break;
        default:
            // The count is asked before the map is indexed because model[code] would add an empty
            // entry for a missing code and spoil the final size comparison.
            EXPECT_EQ(cache.find(code), model.count(code) ? std::optional(model[code]) : std::nullopt)
                << code << " at step " << step;
        }
    }
    EXPECT_EQ(cache.size(), model.size());
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    // Prefers a code that was still held just before clear(), so the miss shows that the entry is
    // gone and not that it was never there.
    EXPECT_FALSE(cache.find(model.empty() ? "k100000" : model.begin()->first));
}

TEST(Codes, SevenCharactersOfTheAlphabetAllUsed)
{
    RandomCodeSource source;
    std::set<char> seen;
    std::set<std::string> codes;
    // 2000 codes of seven characters make 14000 draws, about 225 for each of the 62 characters, so
    // one missing by chance is practically impossible. Two equal codes are almost as unlikely
    // among 62 to the power of 7, about 3.5 million million.
    for (int i = 0; i < 2000; ++i) {
        const std::string code = source.next();
        ASSERT_TRUE(isCodeShape(code)) << code;
        ASSERT_FALSE(isReservedCode(code));
        seen.insert(code.begin(), code.end());
        codes.insert(code);
    }
    EXPECT_EQ(seen.size(), 62u);
    EXPECT_EQ(codes.size(), 2000u);
    EXPECT_EQ(source.drawn(), 2000u);
    // Both words have seven letters, the length of a code, so a random draw could produce them.
    // That is why they must be reserved by name.
    EXPECT_TRUE(isReservedCode("healthz"));
    EXPECT_TRUE(isReservedCode("metrics"));
    EXPECT_TRUE(isKeyShape(newKey()));
}

TEST(Keys, DigestIsAnHmacOfTheKeysSha256UnderTheSecret)
{
    std::string secret;
    // The secret is the bytes 0 to 31. It starts with a zero byte, so it must be handled by its
    // length and not as a C string.
    for (int i = 0; i < 32; ++i)
        secret.push_back(char(i));
    const std::string oldDigest = "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882";
    EXPECT_EQ(
        keyDigest(secret, "0123456789"), "8109bca002ab6b3938ec50d166ad15b557f2ea0152976066ea06bd07458622a9");
    EXPECT_EQ(keyDigest(std::string(32, '\0'), "0123456789"),
        "aff29f7926107cba1e587be2bd9d82908248ed4db323bbbc5e0e187f5bbe6087");
    // Wrapping the key's plain digest gives the same result as starting from the key itself.
    // Digests stored in the old form can thus be moved under the secret without knowing the keys.
    EXPECT_EQ(rewrappedDigest(secret, oldDigest), keyDigest(secret, "0123456789"));
    // A secret longer than the hash's block is hashed first.
    EXPECT_EQ(keySecretCheck(std::string(100, 'a')),
        "49b66220f827bd5da0fff944f2d47053c4eff2ca426bbfe3e714304b2925ab64");
    const std::string urlHash = sha256("https://example.com/");
    // sha256() returns raw bytes, not hex text as keyDigest() does. They are compared as unsigned
    // char because values above 0x7f would be negative where char is signed.
    EXPECT_EQ(std::vector<unsigned char>(urlHash.begin(), urlHash.end()),
        (std::vector<unsigned char> { 0x0f, 0x11, 0x5d, 0xb0, 0x62, 0xb7, 0xc0, 0xdd, 0x03, 0x0b, 0x16, 0x87,
            0x8c, 0x99, 0xde, 0xa5, 0xc3, 0x54, 0xb4, 0x9d, 0xc3, 0x7b, 0x38, 0xeb, 0x88, 0x46, 0x17, 0x9c,
            0x77, 0x83, 0xe9, 0xd7 }));
    // A digest of the wrong length is refused with an exception instead of being wrapped into
    // something no key could match.
    EXPECT_THROW(rewrappedDigest(secret, "84d8"), std::runtime_error);
    // A key is exactly ten digits: nine, eleven or a letter among them is refused.
    EXPECT_FALSE(isKeyShape("012345678"));
    EXPECT_FALSE(isKeyShape("01234567890"));
    EXPECT_FALSE(isKeyShape("01234x6789"));
}

// A code source that hands out a taken code first, then fresh ones.
class CollidingCodes : public CodeSource
{
public:
    explicit CollidingCodes(std::string taken)
        : m_taken(std::move(taken))
    {
    }
    std::string next() override
    {
        // Counted before the comparison, so the first call sees 1 and returns the taken code, and
        // later calls draw new ones. The test reads the count to learn how many draws were needed.
        ++calls;
        return calls == 1 ? m_taken : m_fresh.next();
    }
    int calls = 0;

private:
    std::string m_taken;
    RandomCodeSource m_fresh;
};

TEST(SqliteStore, ACodeCollisionDrawsAgain)
{
    test::TempDir dir;
    auto store = openSqliteStore((dir.path() / "db").string());
    store->migrate();
    const KeyRecord key = store->addKey(keyDigest(std::string(32, 'k'), "1111111111"), "11", "");
    RandomCodeSource random;
    const std::string first = store->shortenBatch(
        { { key.id, "http://example.com/1", sha256("http://example.com/1") } }, random)[0];
    CollidingCodes colliding(first);
    const std::string second = store->shortenBatch(
        { { key.id, "http://example.com/2", sha256("http://example.com/2") } }, colliding)[0];
    EXPECT_NE(second, first);
    // Exactly two draws: the taken code, then one fresh code that is accepted.
    EXPECT_EQ(colliding.calls, 2);
    // The first link must still lead to its own URL; a collision may not overwrite it.
    EXPECT_EQ(store->resolve(first), "http://example.com/1");
    EXPECT_EQ(store->resolve(second), "http://example.com/2");
}

// Thousands of codes in one second (the counter's table grows several times
// under load), each with its own count, all in one flush.
TEST(VisitCounter, EveryCodeOfABusySecondIsWrittenWithItsCount)
{
    test::TempDir dir;
    auto store = openSqliteStore((dir.path() / "db").string());
    store->migrate();
    const KeyRecord key = store->addKey(keyDigest(std::string(32, 'k'), "3333333333"), "33", "");
    constexpr int kLinks = 3000;
    std::vector<ShortenItem> items;
    for (int i = 0; i < kLinks; ++i) {
        const std::string url = "http://visits.example/" + std::to_string(i);
        items.push_back({ key.id, url, sha256(url) });
    }
    RandomCodeSource random;
    const std::vector<std::string> codes = store->shortenBatch(items, random);

    std::vector<std::string> failures;
    // The list of failures is declared before the counter, so it still exists whenever the counter
    // reports into it.
    VisitCounter visits(*store, [&](const std::string &message) { failures.push_back(message); });
    // Link i is visited i % 3 + 1 times, so neighbours differ and a count written to the wrong
    // code shows. Code 2 gets 3 visits, as the pending check expects.
    for (int i = 0; i < kLinks; ++i) {
        for (int n = 0; n <= i % 3; ++n)
            visits.count(codes[std::size_t(i)]);
    }
    visits.count("not-a-code-at-all"); // longer than any code: not counted
    EXPECT_EQ(visits.pending(codes[2]).count, 3);
    ASSERT_TRUE(visits.flush());
    EXPECT_EQ(visits.pending(codes[2]).count, 0);
    for (int i = 0; i < kLinks; ++i)
        ASSERT_EQ(store->link(key.id, codes[std::size_t(i)])->visits, i % 3 + 1) << i;

    // The next second's table starts empty and adds to what is written.
    visits.count(codes[0]);
    // stop() writes what is still pending, so there is no flush before it. Link 0 had 1 visit
    // written and gains 1, which makes 2: counts are added to the stored value, not put in its
    // place.
    ASSERT_TRUE(visits.stop());
    EXPECT_EQ(store->link(key.id, codes[0])->visits, 2);
    EXPECT_TRUE(failures.empty());
}

TEST(GroupCommitter, RequestsWaitingForACommitShareTheNextOne)
{
    test::TempDir dir;
    const std::string path = (dir.path() / "db").string();
    auto store = openSqliteStore(path);
    store->migrate();
    const KeyRecord key = store->addKey(keyDigest(std::string(32, 'k'), "2222222222"), "22", "");
    RandomCodeSource codes;
    GroupCommitter committer(*store, codes);

    // Holding the write lock keeps the first commit waiting while the rest queue.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // IMMEDIATE takes the write lock at once, while a plain BEGIN would wait for the first write
    // and hold nothing back.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    constexpr int kRequests = 50;
    std::vector<std::promise<std::string>> results(kRequests);
    for (int i = 0; i < kRequests; ++i) {
        // Two of them ask for the same URL.
        const std::string url = "http://example.com/" + std::to_string(i == kRequests - 1 ? 0 : i);
        // The result comes through the callback, so the loop can queue all 50 requests while the
        // lock is still held. Waiting for each result here would never end.
        committer.submit(
            { key.id, url, sha256(url) }, [&results, i](std::string code, std::exception_ptr error) {
                if (error)
                    results[i].set_exception(error);
                else
                    results[i].set_value(std::move(code));
            });
    }
    // Releases the write lock, so the waiting commit can go on.
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    std::vector<std::string> got;
    for (auto &r : results) {
        auto future = r.get_future();
        // The time limit turns a lost callback into a failed test instead of one that hangs.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        got.push_back(future.get());
    }
    // The first commit may have started with only the requests queued by then; all the others must
    // share the second.
    EXPECT_LE(committer.batches(), 2u);
    // The last request repeats the URL of the first under the same key, so it gets the same code,
    // and 50 requests leave 49 different codes.
    EXPECT_EQ(got.back(), got.front());
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), std::size_t(kRequests - 1));
    for (int i = 0; i < kRequests - 1; ++i)
        EXPECT_EQ(store->resolve(got[i]), "http://example.com/" + std::to_string(i));
}

} // namespace
} // namespace vessaro::server
