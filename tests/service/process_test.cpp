// vessaro-server as its own process: settings, the keys commands, a graceful
// stop, vessaro-cli converting through it, and a crash in the middle of a
// conversion.

#include "api/keys.h"
#include "database_opening.h"
#include "postgres_database.h"
#include "raw_exchange.h"
#include "service_processes.h"
#include "store/sqlite/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vessaro::test {
namespace {

const std::string kServer = VESSARO_SERVER_PATH;
const std::string kCli = VESSARO_CLI_PATH;

// The launcher every test and benchmark uses ends what a process started with
// the process itself, whether it was killed or ended on its own (an nginx
// master killed left its workers running, still holding their sockets).
TEST(Launcher, WhatAProcessStartedEndsWithIt)
{
    // Both ways of ending are tried because they differ in who acts: in the first the launcher
    // kills a shell that is still alive, in the second the shell has exited before its object
    // goes. `left` is declared outside the inner block so the sleep can still be looked up once
    // the Process has been destroyed.
    for (const bool killed : { true, false }) {
        SCOPED_TRACE(killed ? "killed" : "ended on its own");
        Process::Options options;
        pid_t left = 0;
        {
            // `$!` is the process ID of the background sleep, printed so the test can follow it.
            // In the killed case the trailing `wait` keeps the shell alive until the kill comes;
            // without it the shell would end after the echo and both rounds would test the same
            // thing.
            Process shell(
                { "/bin/sh", "-c", killed ? "sleep 300 & echo $!; wait" : "sleep 300 & echo $!" }, options);
            // Having this line also proves that the sleep was started before the shell is killed
            // or waited for, so a sleep that is gone later was really ended and not just never
            // begun.
            const std::optional<std::string> line = shell.readLine(std::chrono::seconds(10));
            ASSERT_TRUE(line);
            left = pid_t(std::stol(*line));
            if (killed)
                shell.kill();
            else
                ASSERT_TRUE(shell.waitForExit(std::chrono::seconds(10)));
        }
        // The sleep was reaped by init or is a zombie on its way: gone either way.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string state = "running";
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream stat("/proc/" + std::to_string(left) + "/stat");
            std::string pid, name;
            // The line in /proc begins with the process ID, the name in parentheses and the state
            // letter, and "(sleep)" has no blank in it, so three extractions reach the state. When
            // the file is gone the extraction fails and the loop ends as well; the check after it
            // tells that case apart by looking for the folder.
            if (!(stat >> pid >> name >> state) || state == "Z")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(state == "Z" || !std::filesystem::exists("/proc/" + std::to_string(left)))
            << "the sleep it started is still " << state;
    }
}

// Shared ground of the process tests: one temporary folder holds the SQLite database, the server's
// log and the user data folder. The commands and the server must all get the same database(),
// since a key made by addKey() works only on a server that opens the same data.
class ServerProcessTest : public ::testing::Test
{
protected:
    // A derived fixture moves a whole test to another engine by setting m_database in its SetUp,
    // before the first addKey() or start(). Setting it later would leave the key in one database
    // and the server on another.
    std::string database() const
    {
        return m_database.empty() ? "sqlite:" + (m_dir.path() / "links.db").string() : m_database;
    }
    std::filesystem::path logFile() const { return m_dir.path() / "server.log"; }
    // Nothing of the user's own data folder is touched.
    std::vector<std::string> env() const { return { "XDG_DATA_HOME=" + (m_dir.path() / "data").string() }; }

    // The whole output must be ten digits and a line end, so the first ten characters are the key.
    // A failed command is recorded but does not stop the test: the caller then gets whatever was
    // printed, possibly an empty string.
    std::string addKey(const std::string &label = "test")
    {
        const ProcessResult r
            = runProcess({ kServer, "keys", "add", "--label", label, "--database", database() }, {}, env());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9]{10}\n"))) << r.out;
        return r.out.substr(0, 10);
    }

    // The extra arguments follow --database. Each call starts a new process on the same database
    // and the same log path, which is how a test can stop a server and go on with what it left
    // behind.
    std::unique_ptr<ServerProcess> start(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args { "--database", database() };
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ServerProcess>(kServer, args, logFile());
    }

    // Gives an empty string for a reply other than 200, so tests use an empty result to mean
    // "refused". A caller that needs the status itself has to send the request on its own.
    static std::string shorten(HttpClient &client, const std::string &key, const std::string &url)
    {
        HttpResult r
            = client.get("/short_url/shorten.json?source=" + key + "&url_long=" + percentEncode(url));
        if (r.status != 200)
            return {};
        std::erase(r.body, '"');
        const auto open = r.body.find("{url_short:");
        const auto close = r.body.find(",url_long:");
        return r.body.substr(open + 11, close - open - 11);
    }

    TempDir m_dir;
    std::string m_database; // of another engine; empty: SQLite in m_dir
};

// One command line or environment the program must refuse. `args` follow the program's name and
// must not be empty, since the test looks at the first of them; `env` is added to the fixture's
// own environment.
struct BadSetting
{
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
};

// googletest prints a parameter through this operator; without it a failure would show the raw
// bytes of the struct instead of the case's name.
std::ostream &operator<<(std::ostream &out, const BadSetting &b)
{
    return out << b.name;
}

class BadSettings : public ServerProcessTest, public ::testing::WithParamInterface<BadSetting>
{
};

// A new case needs a name of letters, digits and underscores, because the last argument makes it
// part of the test's name and googletest accepts nothing else there. Several settings appear both
// as an option and as a VESSARO_ variable, so that the checks are seen to hold for both ways in.
INSTANTIATE_TEST_SUITE_P(Server, BadSettings,
    ::testing::Values(BadSetting { "listen_without_port", { "serve", "--listen", "127.0.0.1" }, {} },
        BadSetting { "listen_host_name", { "serve", "--listen", "example.com:80" }, {} },
        BadSetting { "port_too_large", { "serve", "--listen", "127.0.0.1:99999" }, {} },
        BadSetting { "redirect_status", { "serve", "--redirect-status", "303" }, {} },
        BadSetting { "database_kind", { "serve", "--database", "mysql://db/x" }, {} },
        BadSetting { "public_url_scheme", { "serve", "--public-url", "ftp://s.example.com" }, {} },
        BadSetting { "public_url_path", { "serve", "--public-url", "https://s.example.com/x?y" }, {} },
        BadSetting { "all_addresses_without_public_url", { "serve", "--listen", "0.0.0.0:8080" }, {} },
        BadSetting { "unknown_setting", { "serve", "--colour", "blue" }, {} },
        BadSetting { "missing_value", { "serve", "--rate" }, {} },
        BadSetting { "threads_from_environment", { "serve" }, { "VESSARO_THREADS=many" } },
        BadSetting { "admin_listen_without_port", { "serve", "--admin-listen", "127.0.0.1" }, {} },
        BadSetting {
            "admin_listen_from_environment", { "serve" }, { "VESSARO_ADMIN_LISTEN=example.com:80" } },
        BadSetting { "rate_from_environment", { "serve" }, { "VESSARO_RATE=-1" } },
        BadSetting { "sqlite_cache_zero", { "serve", "--sqlite-cache-mb", "0" }, {} },
        BadSetting { "unknown_command", { "frobnicate" }, {} },
        BadSetting { "unknown_keys_command", { "keys", "frobnicate" }, {} },
        BadSetting { "revoke_not_a_number", { "keys", "revoke", "first" }, {} },
        BadSetting { "rate_not_a_number", { "serve", "--rate", "nan" }, {} },
        BadSetting { "rate_infinite_from_environment", { "serve" }, { "VESSARO_RATE=inf" } },
        BadSetting { "key_rate_infinite", { "keys", "rate", "1", "inf" }, {} },
        BadSetting { "key_burst_not_a_number", { "keys", "rate", "1", "2", "nan" }, {} },
        BadSetting { "key_rate_too_small", { "keys", "rate", "1", "1e-300" }, {} },
        BadSetting { "rate_too_small", { "serve", "--rate", "1e-300" }, {} },
        BadSetting { "admin_host_names_not_names", { "serve", "--admin-host-names", "a.example,b/c" }, {} },
        BadSetting { "word_that_is_no_setting", { "serve", "extra" }, {} },
        BadSetting { "public_url_required_and_missing", { "serve", "--public-url-required", "yes" }, {} },
        BadSetting {
            "public_url_required_from_environment", { "serve" }, { "VESSARO_PUBLIC_URL_REQUIRED=yes" } },
        BadSetting { "public_url_required_not_yes_or_no", { "serve", "--public-url-required", "maybe" }, {} },
        BadSetting { "migrate_with_extra_words", { "migrate", "now" }, {} }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(BadSettings, OneSentenceAndExitStatus2)
{
    std::vector<std::string> argv { kServer };
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    // A keys command that was wrongly accepted would open a database, so it is pointed at the one
    // in the test's folder. The serve cases get no --database, because one of them gives a
    // --database of its own to be refused.
    if (argv[1] == "keys")
        argv.insert(argv.end(), { "--database", database() });
    std::vector<std::string> environment = env();
    environment.insert(environment.end(), GetParam().env.begin(), GetParam().env.end());
    const ProcessResult r = runProcess(argv, {}, environment);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with("vessaro-server: ")) << r.err;
    // One line end in the whole of standard error means the message is a single line, with no
    // usage text or second complaint after it; the prefix checked above makes it the program's own
    // message.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty());
}

// A label cannot send a terminal commands when the keys are listed.
TEST_F(ServerProcessTest, KeysListShowsControlCharactersOfLabelsAsEscapes)
{
    const std::vector<std::pair<std::string, std::string>> labels {
        { "\x1b[2J", "\\x1b[2J" },
        { "tab\there\r\n", "tab\\x09here\\x0d\\x0a" },
        { "del\x7f", "del\\x7f" },
        { "csi\u009b31m", "csi\\u009b31m" },
        { "B\u00fcro \u6771\u4eac", "B\u00fcro \u6771\u4eac" },
    };
    for (const auto &[label, shown] : labels)
        addKey(label);
    const ProcessResult list = runProcess({ kServer, "keys", "list", "--database", database() }, {}, env());
    ASSERT_EQ(list.exit_code, 0) << list.err;
    // The label is the last column, so it is looked for between a blank and the line end. That
    // also catches a label cut short or followed by something unescaped.
    for (const auto &[label, shown] : labels)
        EXPECT_NE(list.out.find(" " + shown + "\n"), std::string::npos) << shown << " in\n" << list.out;
    EXPECT_EQ(list.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(list.out.find('\t'), std::string::npos);
    EXPECT_EQ(list.out.find("\u009b"), std::string::npos);
    // Five labels and the header make six lines. The carriage return and line feed in the second
    // label would add a seventh if they reached the output as they are.
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1 + std::ssize(labels)) << list.out;
}

TEST_F(ServerProcessTest, VersionIsTheProjectsVersion)
{
    const ProcessResult r = runProcess({ kServer, "--version" }, {}, env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("vessaro-server ") + VESSARO_PROJECT_VERSION + "\n");
    EXPECT_TRUE(r.err.empty()) << r.err;
}

// Only the permission bits are kept: a regular file's 0100600 & 0777 is 0600, which can be
// compared with a plain octal number. When stat fails the zeroed struct gives 0, and the failure
// is recorded with the path.
mode_t modeOf(const std::filesystem::path &path)
{
    struct stat st
    {
    };
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Reads in binary, since a database and a secret may hold any byte, zero included. A file that
// cannot be opened gives an empty string and not an error, which the test below relies on when it
// reads a write-ahead log that may not be there.
std::string contentOf(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ServerProcessTest, KeysAreKeptPrivateAndUnderASecretOutsideTheDatabase)
{
    // keys add makes the folder, the database and the secret, each for its owner only.
    const std::filesystem::path folder = m_dir.path() / "private";
    // The folder does not exist yet, so `keys add` has to make it, and the modes checked below are
    // those the program chose and not those of a folder the test prepared.
    const std::string db = "sqlite:" + (folder / "links.db").string();
    const ProcessResult added = runProcess({ kServer, "keys", "add", "--database", db }, {}, env());
    ASSERT_EQ(added.exit_code, 0) << added.err;
    const std::string key = added.out.substr(0, 10);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "links.db"), 0600u);
    EXPECT_EQ(modeOf(folder / "key-secret"), 0600u);
    const std::string secret = contentOf(folder / "key-secret");
    ASSERT_EQ(secret.size(), 32u);

    // The database holds neither the key's plain SHA-256 nor the secret.
    std::string plainDigest;
    // Builds the lower-case hexadecimal form, high half of each byte first: 0xab gives "a" from
    // 0xab >> 4 = 10 and "b" from 0xab & 15 = 11.
    for (const unsigned char c : server::sha256(key))
        plainDigest += "0123456789abcdef"[c >> 4], plainDigest += "0123456789abcdef"[c & 15];
    std::string stored;
    // SQLite in write-ahead mode may keep the newest rows in links.db-wal until a checkpoint moves
    // them, so both files are searched as one text.
    for (const char *file : { "links.db", "links.db-wal" })
        stored += contentOf(folder / file);
    // The digest that must be there is looked for first: finding it shows that the bytes read
    // really include the stored key, without which the two absences below would prove nothing.
    EXPECT_NE(stored.find(server::keyDigest(secret, key)), std::string::npos);
    EXPECT_EQ(stored.find(plainDigest), std::string::npos);
    EXPECT_EQ(stored.find(secret), std::string::npos);

    {
        // A server given only --database must find the secret that `keys add` made, or it could
        // not recognise the key. The block lets this server's object go before others are started
        // on the same database.
        ServerProcess server(kServer, { "--database", db }, logFile());
        HttpClient client(server.port());
        EXPECT_FALSE(shorten(client, key, "http://secret.example/").empty());
    }
    // Another secret, by setting or environment: the database records which
    // secret its keys are made with, so the server refuses to start, naming
    // the file, instead of making a new secret and refusing every key.
    const std::string other = (m_dir.path() / "other").string();
    for (const auto &[args, environment] : std::vector<std::pair<std::vector<std::string>, std::string>> {
             { { "--database", db, "--key-secret-file", other }, "" },
             { { "--database", db }, "VESSARO_KEY_SECRET_FILE=" + other } }) {
        // Both listeners take port 0, a free port chosen by the system, so a refusal cannot come
        // from a port in use. Exit status 2 together with the secret's path in the message then
        // pins the cause.
        std::vector<std::string> argv { kServer, "serve", "--listen", "127.0.0.1:0", "--admin-listen",
            "127.0.0.1:0" };
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> extra = env();
        if (!environment.empty())
            extra.push_back(environment);
        const ProcessResult refused = runProcess(argv, {}, extra, std::chrono::seconds(30));
        EXPECT_EQ(refused.exit_code, 2) << refused.err;
        EXPECT_NE(refused.err.find(other), std::string::npos) << refused.err;
    }
    EXPECT_FALSE(std::filesystem::exists(other)) << "a new secret was made";
}

TEST_F(ServerProcessTest, KeysAreShownOnceAndListedByTheirLastTwoDigitsOnly)
{
    const std::string first = addKey("laptop");
    const std::string second = addKey("phone");
    EXPECT_NE(first, second);

    ProcessResult list = runProcess({ kServer, "keys", "list", "--database", database() }, {}, env());
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out.find(first), std::string::npos);
    EXPECT_EQ(list.out.find(second), std::string::npos);
    // A ten-digit key is shown as eight stars and its last two digits: 1234567890 would read
    // ********90. That is enough to tell keys apart in a list without giving one away.
    EXPECT_NE(list.out.find("********" + first.substr(8)), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("laptop"), std::string::npos);

    EXPECT_EQ(
        runProcess({ kServer, "keys", "revoke", "1", "--database", database() }, {}, env()).exit_code, 0);
    // A well-formed number that belongs to no key gives 1, while the malformed commands of
    // BadSettings give 2. Scripts can tell "nothing to do it to" from "wrongly written" by that,
    // so the two must stay apart.
    EXPECT_EQ(
        runProcess({ kServer, "keys", "revoke", "99", "--database", database() }, {}, env()).exit_code, 1);
    EXPECT_EQ(runProcess({ kServer, "keys", "rate", "2", "5", "10", "--database", database() }, {}, env())
                  .exit_code,
        0);
    list = runProcess({ kServer, "keys", "list", "--database", database() }, {}, env());
    std::istringstream lines(list.out);
    std::string header, row1, row2;
    std::getline(lines, header);
    std::getline(lines, row1);
    std::getline(lines, row2);
    // The pattern wants the row of key 1 to hold a date and time followed by the start of a second
    // date. A key that is not revoked has just the first, so a match means the revoked column is
    // filled.
    EXPECT_TRUE(std::regex_search(row1, std::regex("^1 .* [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{5} +[0-9]{4}-")))
        << row1; // revoked: a date in the revoked column
    EXPECT_NE(row2.find("5.0000/s"), std::string::npos) << row2;

    auto server = start();
    HttpClient client(server->port());
    EXPECT_TRUE(shorten(client, first, "http://example.com/").empty()); // revoked
    EXPECT_FALSE(shorten(client, second, "http://example.com/").empty());
    // Both keys have just been sent in request targets, as source=…, so a log that copied the
    // target as it came would hold them. The search has to come after the two shortens to mean
    // anything.
    const std::string log = server->log();
    EXPECT_EQ(log.find(first), std::string::npos);
    EXPECT_EQ(log.find(second), std::string::npos);
}

// Every command that changes something leaves its row in the audit log,
// naming the command line and the user; `audit` shows them newest first.
TEST_F(ServerProcessTest, CommandsThatChangeSomethingAreInTheAuditLog)
{
    const std::string key = addKey("laptop");
    // Takes the arguments by value because it completes them: the program goes in front and
    // --database at the end, so the calls below read like the command line an operator types.
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), kServer);
        args.insert(args.end(), { "--database", database() });
        return runProcess(args, {}, env());
    };
    // Ordinary and admin keys are numbered apart: "laptop" and "night shift" are both #1, and the
    // log tells them apart by "revoke key" and "revoke admin key".
    const ProcessResult admin = run({ "keys", "add", "--admin", "--label", "night shift" });
    ASSERT_EQ(admin.exit_code, 0) << admin.err;
    const std::string adminKey = admin.out.substr(0, 10);
    const ProcessResult made = run({ "links", "add", "https://example.com/audit", "--alias", "audited" });
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // One line per command, as (command, what the log says of it).
    const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
        { { "links", "disable", "audited", "--reason", "spam" }, "disable link +audited +spam" },
        { { "links", "enable", "audited" }, "enable link +audited" },
        { { "block", "add", "EVIL.example", "--reason", "malware" }, "block host +evil.example +malware" },
        { { "block", "remove", "evil.example" }, "unblock host +evil.example" },
        { { "keys", "rate", "1", "2.5", "10" }, "rate key +laptop \\(#1\\) +2.5/s burst 10" },
        { { "keys", "revoke", "1" }, "revoke key +laptop \\(#1\\)" },
        { { "keys", "revoke", "--admin", "1" }, "revoke admin key +night shift \\(#1\\)" },
        { { "links", "delete", "audited" }, "delete link +audited" },
    };
    // The order matters. The link is disabled before it is enabled and deleted last, and the key's
    // rate is set before the key is revoked. The position in this list is also what the rows of
    // the log are matched by further down.
    for (const auto &[args, said] : commands) {
        const ProcessResult r = run(args);
        EXPECT_EQ(r.exit_code, 0) << args[0] << " " << args[1] << ": " << r.err;
    }
    // What does nothing leaves no row.
    EXPECT_EQ(run({ "keys", "revoke", "99" }).exit_code, 1);
    // The link went with the last command above, so deleting it again finds nothing and gives 1.
    // If it left a row all the same, the count of rows below would be one too high.
    EXPECT_EQ(run({ "links", "delete", "audited" }).exit_code, 1);

    const ProcessResult log = run({ "audit" });
    ASSERT_EQ(log.exit_code, 0) << log.err;
    // The expected name comes from the effective user ID, which the commands inherit from this
    // process. An environment variable such as USER could differ from it, for instance in a
    // container.
    const passwd *user = getpwuid(geteuid());
    ASSERT_TRUE(user);
    std::vector<std::string> rows;
    std::istringstream lines(log.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_TRUE(line.starts_with("ID ")) << line;
    while (std::getline(lines, line))
        rows.push_back(line);
    // Eight commands and the three additions before them make eleven rows. A command logged twice,
    // or a row left by one of the two that did nothing, shows here before any row is looked at.
    ASSERT_EQ(rows.size(), commands.size() + 3) << log.out; // and the two keys, the link
    for (std::size_t i = 0; i < commands.size(); ++i) {
        // The log runs newest first and the commands oldest first, so with eight commands the
        // first is in rows[7] and the last in rows[0]. The rows after them are the additions in
        // reverse: rows[8] the link, rows[9] the admin key, rows[10] the first key.
        const std::string &row = rows[commands.size() - 1 - i];
        // The texts of `commands` are used as regular expressions, which is why their parentheses
        // are escaped. " +" stands for the padding between columns, so a change of column widths
        // does not break the match.
        EXPECT_TRUE(std::regex_search(row,
            std::regex("^[0-9]+ +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} +command line, user "
                + std::string(user->pw_name) + ".* local +" + commands[i].second)))
            << row;
    }
    EXPECT_NE(rows[commands.size()].find("add link"), std::string::npos);
    EXPECT_NE(rows[commands.size()].find("https://example.com/audit"), std::string::npos);
    EXPECT_NE(rows.back().find("add key"), std::string::npos);
    EXPECT_EQ(log.out.find(key), std::string::npos) << "no key in the log";
    EXPECT_EQ(log.out.find(adminKey), std::string::npos);

    const ProcessResult two = run({ "audit", "--limit", "2" });
    // The header and two rows make three lines. The hint that more follows goes to standard error,
    // so that output piped elsewhere holds just the table.
    EXPECT_EQ(std::count(two.out.begin(), two.out.end(), '\n'), 3) << two.out;
    EXPECT_NE(two.err.find("--before"), std::string::npos) << "it says more follow";
    EXPECT_EQ(run({ "audit", "--limit", "0" }).exit_code, 2);
    EXPECT_EQ(run({ "audit", "extra" }).exit_code, 2);
}

TEST_F(ServerProcessTest, OperatorCommandsTakeLinksDownBlockHostsAndBackUp)
{
    const std::string key = addKey();
    const ProcessResult admin
        = runProcess({ kServer, "keys", "add", "--admin", "--database", database() }, {}, env());
    ASSERT_EQ(admin.exit_code, 0) << admin.err;
    std::string code;
    std::string other;
    {
        auto server = start();
        HttpClient client(server->port());
        code = shorten(client, key, "http://one.example/a");
        other = shorten(client, key, "http://two.example/b");
        ASSERT_EQ(server->stop(SIGTERM), 0);
    }
    // Keeps what follows the last slash: the operator commands take the bare code, while the
    // shorten gave the whole short URL.
    code = code.substr(code.rfind('/') + 1);
    other = other.substr(other.rfind('/') + 1);
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), kServer);
        args.insert(args.end(), { "--database", database() });
        return runProcess(args, {}, env());
    };
    EXPECT_EQ(run({ "links", "disable", code, "--reason", "fraud" }).exit_code, 0);
    // The code has the seven characters of a generated one, so it passes as well formed and gives
    // 1 for a link that does not exist, not 2 for a bad command.
    EXPECT_EQ(run({ "links", "disable", "zzzzzzz" }).exit_code, 1);
    const ProcessResult blocked = run({ "block", "add", "TWO.example", "--reason", "malware" });
    EXPECT_EQ(blocked.exit_code, 0) << blocked.err;
    // Blocking a host also disables the links that already lead there, and `other` is the one link
    // to it. The host was typed as TWO.example and is found as two.example, so case does not
    // matter.
    EXPECT_NE(blocked.err.find("1 links disabled"), std::string::npos) << blocked.err;
    EXPECT_NE(run({ "block", "list" }).out.find("two.example"), std::string::npos);
    const ProcessResult listed = run({ "links", "list" });
    EXPECT_NE(listed.out.find(code + "  disabled"), std::string::npos) << listed.out;
    EXPECT_NE(run({ "links", "show", code }).out.find("disabled: fraud"), std::string::npos);
    EXPECT_EQ(run({ "links", "frobnicate", code }).exit_code, 2);

    auto server = start();
    HttpClient client(server->port());
    // Both links answer 410, one disabled by name and the other through its host's block: the code
    // was once valid and has been taken down. After the deletion below the same code answers 404,
    // as if it had never been.
    EXPECT_EQ(client.get("/" + code).status, 410);
    EXPECT_EQ(client.get("/" + other).status, 410);
    EXPECT_TRUE(shorten(client, key, "http://www.two.example/new").empty());
    EXPECT_EQ(run({ "links", "delete", code }).exit_code, 0);
    // The deletion was made by another process while this server ran and had already answered for
    // the code. The very next request must see it, so a server that kept its earlier answer would
    // fail here.
    EXPECT_EQ(client.get("/" + code).status, 404);

    const auto backup = m_dir.path() / "backup.db";
    // The copy is taken while the server still has the database open. It is then read by the
    // ordinary `links list`, which shows it to be a complete database that the program accepts and
    // not merely a file of the right name.
    const ProcessResult saved = run({ "backup", backup.string() });
    EXPECT_EQ(saved.exit_code, 0) << saved.err;
    EXPECT_EQ(server->stop(SIGTERM), 0);
    const ProcessResult fromBackup
        = runProcess({ kServer, "links", "list", "--database", "sqlite:" + backup.string() }, {}, env());
    EXPECT_NE(fromBackup.out.find(other), std::string::npos) << fromBackup.out;
    const ProcessResult postgres
        = runProcess({ kServer, "backup", "x.db", "--database", "postgresql://127.0.0.1:1/none" }, {}, env());
    // The refusal depends on the kind of database and not on reaching it: the same exit status 2
    // and the pointer to pg_dump are expected although nothing has to answer at that address.
    EXPECT_EQ(postgres.exit_code, 2);
    EXPECT_NE(postgres.err.find("pg_dump"), std::string::npos) << postgres.err;
}

// A mistyped --database given to a command that only reads or changes what is
// there: refused, naming the path, and nothing is made (no file, no folder,
// no key secret). Only serve, migrate and keys add make a database.
struct ExistingDatabaseCommand
{
    const char *name;
    std::vector<std::string> args; // @db@: the database; appended as --database when absent
};

std::ostream &operator<<(std::ostream &out, const ExistingDatabaseCommand &c)
{
    return out << c.name;
}

class MissingDatabase : public ServerProcessTest,
                        public ::testing::WithParamInterface<ExistingDatabaseCommand>
{
};

// `backup` and `copy` also name a target in the test's folder, to show that no target is made when
// the source is missing. The `copy` case says where its source is through @db@ and gets no
// --database.
INSTANTIATE_TEST_SUITE_P(Server, MissingDatabase,
    ::testing::Values(ExistingDatabaseCommand { "links_list", { "links", "list" } },
        ExistingDatabaseCommand { "links_list_by_host", { "links", "list", "--host", "x.test" } },
        ExistingDatabaseCommand { "links_show", { "links", "show", "abc1234" } },
        ExistingDatabaseCommand { "links_disable", { "links", "disable", "abc1234" } },
        ExistingDatabaseCommand { "links_enable", { "links", "enable", "abc1234" } },
        ExistingDatabaseCommand { "links_delete", { "links", "delete", "abc1234" } },
        ExistingDatabaseCommand { "block_add", { "block", "add", "x.test" } },
        ExistingDatabaseCommand { "block_list", { "block", "list" } },
        ExistingDatabaseCommand { "block_remove", { "block", "remove", "x.test" } },
        ExistingDatabaseCommand { "keys_list", { "keys", "list" } },
        ExistingDatabaseCommand { "keys_revoke", { "keys", "revoke", "1" } },
        ExistingDatabaseCommand { "keys_revoke_admin", { "keys", "revoke", "--admin", "1" } },
        ExistingDatabaseCommand { "keys_rate", { "keys", "rate", "1", "5" } },
        ExistingDatabaseCommand { "backup", { "backup", "@dir@/copy.db" } },
        ExistingDatabaseCommand {
            "copy_from", { "copy", "--from", "@db@", "--to", "sqlite:@dir@/copy.db" } }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(MissingDatabase, IsRefusedNamingThePathAndNothingIsMade)
{
    // In a folder that does not exist, and in one that does.
    for (const std::filesystem::path &path :
        { m_dir.path() / "typo" / "links.db", m_dir.path() / "typo.db" }) {
        std::vector<std::string> argv { kServer };
        // Becomes true only for @db@. A command that has just @dir@ in it, like `backup`, still
        // needs --database appended, or it would fall back to the default database and the test
        // would look at the wrong path.
        bool named = false;
        for (std::string arg : GetParam().args) {
            for (const auto &[mark, value] :
                { std::pair<std::string, std::string> { "@db@", "sqlite:" + path.string() },
                    std::pair<std::string, std::string> { "@dir@", m_dir.path().string() } }) {
                // Puts the real path in place of the mark inside a longer argument:
                // "sqlite:@dir@/copy.db" with the folder /tmp/t becomes "sqlite:/tmp/t/copy.db".
                // One replacement for each mark is enough, as no argument holds the same mark
                // twice.
                if (const auto at = arg.find(mark); at != std::string::npos) {
                    arg.replace(at, mark.size(), value);
                    named = named || mark == "@db@";
                }
            }
            argv.push_back(arg);
        }
        if (!named)
            argv.insert(argv.end(), { "--database", "sqlite:" + path.string() });
        const ProcessResult r = runProcess(argv, {}, env());
        EXPECT_NE(r.exit_code, 0) << path << " was used";
        EXPECT_NE(r.err.find(path.string()), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        // SQLite makes a missing file when it opens one in its usual way, so a refusal has to come
        // before that. The list covers the database, the folder that would hold it, a secret
        // beside it or in the user data folder, and the target of a copy.
        for (const std::filesystem::path &made : { path, m_dir.path() / "typo", m_dir.path() / "key-secret",
                 m_dir.path() / "data", m_dir.path() / "copy.db" })
            EXPECT_FALSE(std::filesystem::exists(made)) << made << " was made";
    }
}

// The packaged unit's own environment, with no public URL set in its
// /etc/default file: the service does not start and says what to set, rather
// than hand out links to a placeholder. Set, it hands out links to it.
TEST_F(ServerProcessTest, ThePackagedUnitHandsOutNoLinksBeforeItsPublicUrlIsSet)
{
    std::ifstream unit(std::string(VESSARO_SOURCE_DIR) + "/service/dist/vessaro-server.service.in");
    ASSERT_TRUE(unit) << "no unit";
    std::vector<std::string> environment;
    for (std::string line; std::getline(unit, line);) {
        if (!line.starts_with("Environment="))
            continue;
        // "Environment=" is 12 characters long, so what remains is the NAME=value pair that
        // systemd would pass on.
        std::string setting = line.substr(12);
        // Its state folder here; listeners on free ports.
        if (const auto at = setting.find("/var/lib/vessaro"); at != std::string::npos)
            setting.replace(at, 16, m_dir.path().string());
        // The unit's own listeners are dropped rather than followed by others, so each name is set
        // once and the port that the unit fixes is not needed on the machine running the test.
        if (!setting.starts_with("VESSARO_LISTEN=") && !setting.starts_with("VESSARO_ADMIN_LISTEN="))
            environment.push_back(setting);
    }
    // Should the unit stop writing its settings as Environment= lines, the loop would gather
    // nothing and the rest would run on built-in defaults without testing the unit at all.
    ASSERT_FALSE(environment.empty());
    environment.insert(
        environment.end(), { "VESSARO_LISTEN=127.0.0.1:0", "VESSARO_ADMIN_LISTEN=127.0.0.1:0" });

    const ProcessResult refused = runProcess({ kServer, "serve" }, {}, environment, std::chrono::seconds(30));
    EXPECT_EQ(refused.exit_code, 2) << refused.err;
    EXPECT_NE(refused.err.find("VESSARO_PUBLIC_URL"), std::string::npos) << refused.err;

    // Making a key works in the very environment that keeps `serve` from starting: keys hand out
    // no links, so an operator can prepare them before the public URL is decided.
    const ProcessResult key = runProcess({ kServer, "keys", "add" }, {}, environment);
    ASSERT_EQ(key.exit_code, 0) << key.err;
    environment.push_back("VESSARO_PUBLIC_URL=https://short.test");
    // The server helper is given no environment here, so the settings go into this process's own
    // environment for the server to inherit. They have to be in place before it is started.
    for (const std::string &setting : environment) {
        const auto equals = setting.find('=');
        ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
    }
    std::optional<ServerProcess> server;
    // An exception is turned into a recorded failure so that the loop below still removes the
    // variables; otherwise they would reach every later test of this process. The assertion after
    // that loop ends the test.
    try {
        server.emplace(kServer, std::vector<std::string> {}, logFile());
    } catch (const std::exception &e) {
        ADD_FAILURE() << e.what();
    }
    for (const std::string &setting : environment)
        ::unsetenv(setting.substr(0, setting.find('=')).c_str());
    ASSERT_TRUE(server);
    HttpClient client(server->port());
    EXPECT_TRUE(
        shorten(client, key.out.substr(0, 10), "http://a.example/").starts_with("https://short.test/"));
}

// Each setting --help lists is in the man page in the same words, and the
// page lists no other: both are made from one table.
TEST_F(ServerProcessTest, TheManPageListsTheSettingsAsHelpDoes)
{
    const ProcessResult help = runProcess({ kServer, "--help" }, {}, env());
    ASSERT_EQ(help.exit_code, 0) << help.err;
    // --help: "  --name VALUE   words (ENV)", the words wrapped onto indented lines.
    std::vector<std::pair<std::string, std::string>> settings; // "--name VALUE", words
    std::istringstream lines(help.out.substr(help.out.find("Settings of serve")));
    // An entry has exactly two blanks before its option, so "  --rate N   words (NAME)" gives
    // "--rate N" and "words (NAME)". Lines with three or more blanks are the wrapped rest of the
    // entry before and are joined to it with a single blank.
    const std::regex entry("^  (--[a-z-]+ [^ ]+) +(.*)$");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, entry))
            settings.emplace_back(match[1], match[2]);
        else if (!settings.empty() && line.starts_with("   "))
            settings.back().second += " " + line.substr(line.find_first_not_of(' '));
    }
    // Guards against an empty comparison: if the layout of --help changed and the pattern matched
    // nothing, the checks below would pass over an empty list.
    ASSERT_GE(settings.size(), 10u) << help.out;

    // The page as it reads, roff's escapes undone.
    std::string page = contentOf(VESSARO_SERVER_MAN_PAGE);
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.find("@VESSARO_SERVER_OPTIONS@"), std::string::npos) << "the settings were not filled in";
    // The order and the resume point both matter. \e, which stands for a backslash, comes last, so
    // a backslash it yields is not taken for the start of \- or \&. The search goes on after the
    // text put in, so that text is not undone a second time.
    for (const auto &[escape, plain] :
        std::vector<std::pair<std::string, std::string>> { { "\\-", "-" }, { "\\&", "" }, { "\\e", "\\" } })
        for (auto at = page.find(escape); at != std::string::npos; at = page.find(escape, at + plain.size()))
            page.replace(at, escape.size(), plain);
    // The two texts are wrapped at different places, and the page also breaks lines where --help
    // does not, so blanks and line ends are left out of the comparison. The words and their order
    // still have to agree.
    const auto withoutSpaces = [](std::string text) {
        std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
        return text;
    };
    for (const auto &[nameAndValue, words] : settings) {
        const std::string name = nameAndValue.substr(0, nameAndValue.find(' '));
        const std::string value = nameAndValue.substr(nameAndValue.find(' ') + 1);
        // The variable's name stands in the last parentheses. In "words (ENV)" the size is 11 and
        // the parenthesis is at 6, so the cut starts at 7 and takes 11 - 6 - 2 = 3 characters.
        // Searching from the end leaves earlier parentheses in the words alone.
        const std::string environment
            = words.substr(words.rfind('(') + 1, words.size() - words.rfind('(') - 2);
        const std::string text = words.substr(0, words.rfind(" ("));
        // The heading of an entry exactly as the page's source has it: .BI alternates bold and
        // italic for the option and its value, .RB roman and bold for the parentheses and the
        // variable. A change in how the page is generated has to be made here too.
        const std::string shown = ".BI " + name + " \" " + value + "\"\n.RB ( " + environment + " )\n";
        const auto at = page.find(shown);
        ASSERT_NE(at, std::string::npos) << name << " is not in the man page";
        // The next .TP begins the next entry. After the last one there may be none; `end` is then
        // npos, the length becomes far too large, and substr stops at the end of the page.
        const auto end = page.find("\n.TP", at + shown.size());
        const std::string described = page.substr(at + shown.size(), end - at - shown.size());
        EXPECT_TRUE(withoutSpaces(described).starts_with(withoutSpaces(text)))
            << name << ": the man page says \"" << described << "\", --help \"" << text << "\"";
    }
    std::size_t entries = 0;
    // Each setting of --help was found above, so an equal number of entries leaves no room on the
    // page for one that --help does not list.
    for (auto at = page.find("\n.BI --"); at != std::string::npos; at = page.find("\n.BI --", at + 1))
        ++entries;
    EXPECT_EQ(entries, settings.size()) << "the man page lists settings --help does not";
}

class GracefulStop : public ServerProcessTest, public ::testing::WithParamInterface<int>
{
};

INSTANTIATE_TEST_SUITE_P(Server, GracefulStop, ::testing::Values(SIGTERM, SIGINT));

TEST_P(GracefulStop, WritesTheVisitsCountedAndExits0)
{
    const std::string key = addKey();
    auto server = start();
    std::string code;
    {
        HttpClient client(server->port());
        const std::string shortUrl = shorten(client, key, "http://example.com/counted");
        code = shortUrl.substr(server->baseUrl().size() + 1);
        for (int i = 0; i < 7; ++i)
            ASSERT_EQ(client.get("/" + code).status, 302);
    }
    // An idle kept-alive connection must not hold the stop up.
    HttpClient idle(server->port());
    ASSERT_EQ(idle.get("/healthz").status, 200);

    EXPECT_EQ(server->stop(GetParam()), 0) << server->log();
    const std::string log = server->log();
    EXPECT_NE(log.find("event=stopped visits_written=yes"), std::string::npos);
    // The access log is written in blocks: the lines still buffered when the
    // signal came are written before the end.
    std::size_t redirects = 0;
    for (auto at = log.find("route=redirect "); at != std::string::npos;
         at = log.find("route=redirect ", at + 1))
        ++redirects;
    EXPECT_EQ(redirects, 7u) << log;
    // The store is opened on the file after the server has ended, so the visits read here are
    // those on disk. `server::` still finds the namespace although a local variable has that name,
    // because a name before :: is looked up among namespaces and types only.
    auto store = server::openSqliteStore((m_dir.path() / "links.db").string());
    const auto keys = store->listKeys();
    ASSERT_EQ(keys.size(), 1u);
    const auto link = store->link(keys[0].id, code);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->visits, 7);
    EXPECT_TRUE(link->last_visit);
}

// Whether the process has ended (a zombie not yet waited for), read from
// /proc so the wait for it can have a deadline.
bool hasEnded(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process's name may itself hold blanks and parentheses, so the search is for the last
    // one: in "12 (a) b) Z 1" the state is two characters after it. A process already reaped has
    // no file, which leaves the text empty and counts as ended.
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Waits until the server's committer has taken `count` batches of shortens,
// as /metrics on the admin port counts them (a batch is counted when the
// committer takes it, before its transaction begins); false at the deadline.
bool committerHasTaken(const ServerProcess &server, std::uint64_t count)
{
    HttpClient admin(static_cast<unsigned short>(server.adminPort()));
    // The line end in front ties the name to the start of a line, so the "# TYPE" and "# HELP"
    // lines, which also hold the name, do not match.
    const std::regex taken("\nvessaro_commit_batches_total ([0-9]+)\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // The text needs a name of its own: `match` refers into it, and a temporary would be gone
        // before match[1] is read.
        const std::string metrics = admin.get("/metrics").body;
        std::smatch match;
        if (std::regex_search(metrics, match, taken) && std::stoull(match[1]) >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits until the server's log holds the text; false at the deadline.
bool logShows(const ServerProcess &server, const std::string &text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads the whole log afresh each round. The text is looked for before the clock, so a text
    // already there is found without any sleep.
    while (server.log().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits until the process has ended; false at the deadline.
bool endsWithin(pid_t pid, std::chrono::seconds most)
{
    const auto deadline = std::chrono::steady_clock::now() + most;
    while (!hasEnded(pid)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A shorten sent on a thread of its own while another connection holds the
// database's write lock, so that its commit waits for the lock until released.
class ShortenWaitingForTheLock
{
public:
    ShortenWaitingForTheLock(
        const std::filesystem::path &database, int port, const std::string &key, const std::string &longUrl)
    {
        // The lock is taken before the thread starts, so the shorten cannot commit ahead of it. A
        // connection of the test's own holds it, which to the server looks like any other program
        // writing to the database.
        EXPECT_EQ(sqlite3_open(database.c_str(), &m_db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(m_db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        const std::string request = "GET /short_url/shorten.json?source=" + key
            + "&url_long=" + percentEncode(longUrl) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        // The thread takes its own copies of the port and the request, since both are gone when
        // the constructor returns. It also keeps `this`, which is why the class cannot be copied.
        m_asking = std::thread([this, port, request] {
            HttpClient client(static_cast<unsigned short>(port));
            m_reply = client.raw(request);
        });
    }
    ~ShortenWaitingForTheLock()
    {
        // The lock goes before the join: the other way round the thread would wait for a commit
        // that waits for this very lock. The join itself is needed because destroying a thread
        // that is still joinable ends the whole program.
        release();
        reply();
    }
    ShortenWaitingForTheLock(const ShortenWaitingForTheLock &) = delete;
    ShortenWaitingForTheLock &operator=(const ShortenWaitingForTheLock &) = delete;

    // Lets the lock go; false when the rollback failed.
    bool release()
    {
        // Tests release the lock themselves and the destructor does it again, so a second call has
        // to find nothing to do and report success.
        if (!m_db)
            return true;
        const bool rolledBack = sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(m_db);
        m_db = nullptr;
        return rolledBack;
    }
    // The reply once it has come; nothing when the server closed without one
    // (the client's own time-out bounds the wait).
    const std::optional<HttpResult> &reply()
    {
        // Joining is also what makes m_reply readable without a mutex: the thread writes it, and
        // nobody reads it until the thread has ended. Later calls skip the join and give the same
        // reply.
        if (m_asking.joinable())
            m_asking.join();
        return m_reply;
    }

private:
    sqlite3 *m_db = nullptr;
    std::optional<HttpResult> m_reply;
    std::thread m_asking;
};

TEST_F(ServerProcessTest, ACommitOutlastingTheGraceIsAnsweredAndTheStopIsClean)
{
    const std::string key = addKey();
    // The server is declared before the shorten and so is destroyed after it. When an assertion
    // ends the test early, the lock is let go and the request finished before the server's object
    // goes.
    auto server = start();
    // Another program holds the write lock across the stop: the commit waits
    // the whole busy timeout, past the four seconds of grace.
    ShortenWaitingForTheLock shorten(
        m_dir.path() / "links.db", server->port(), key, "http://example.com/held");
    // The stop comes once the shorten is in the committer's hands, waiting
    // for the lock: the 503 below is its commit's, not a refusal at the stop.
    EXPECT_TRUE(committerHasTaken(*server, 1)) << "the shorten never reached the committer\n"
                                               << server->log();
    // The signal is sent directly and not through stop(), so the test can watch the process end
    // while the lock is still held. The lock is released only after that wait, so the server
    // cannot owe its end to the release.
    ASSERT_EQ(kill(server->pid(), SIGTERM), 0);
    EXPECT_TRUE(endsWithin(server->pid(), std::chrono::seconds(30))) << server->log();
    shorten.release();

    // The process has normally ended by now and waits to be reaped, so SIGKILL does nothing and
    // the status is the one it chose itself. Only if it were still running would the signal count,
    // and the check below would show it.
    const int exitCode = server->stop(SIGKILL);
    EXPECT_TRUE(exitCode == 0 || exitCode == 1) << "ended by a signal\n" << server->log();
    const std::string log = server->log();
    EXPECT_NE(log.find("event=stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("the service is stopping"), std::string::npos)
        << "the shorten under way was refused at the stop instead of committed\n"
        << log;
    const std::optional<HttpResult> &reply = shorten.reply();
    ASSERT_TRUE(reply) << "the shorten got no reply";
    // The client is told that the link was not stored, so it may ask again, and told to do so on
    // another connection.
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->header("connection"), "close");
}

// A shorten whose commit is under way when SIGTERM comes is committed and
// answered before the process ends: the lock its commit waits for is let go
// only once the server has begun to stop.
TEST_F(ServerProcessTest, ACommitUnderWayWhenTheStopComesIsWrittenAndAnsweredBeforeTheEnd)
{
    const std::string key = addKey();
    auto server = start();
    ShortenWaitingForTheLock shorten(
        m_dir.path() / "links.db", server->port(), key, "http://example.com/in-flight");
    ASSERT_TRUE(committerHasTaken(*server, 1)) << "the shorten never reached the committer\n"
                                               << server->log();
    ASSERT_EQ(kill(server->pid(), SIGTERM), 0);
    ASSERT_TRUE(logShows(*server, "event=stopping")) << server->log();
    ASSERT_TRUE(shorten.release());

    // Asking for the reply joins the requesting thread, so this line waits until the answer has
    // come or the client has given up. The reference stays valid as long as `shorten` lives.
    const std::optional<HttpResult> &reply = shorten.reply();
    EXPECT_TRUE(endsWithin(server->pid(), std::chrono::seconds(30))) << server->log();
    EXPECT_EQ(server->stop(SIGKILL), 0) << server->log();
    ASSERT_TRUE(reply) << "the shorten under way got no reply\n" << server->log();
    EXPECT_EQ(reply->status, 200) << reply->body << "\n" << server->log();
    EXPECT_EQ(reply->header("connection"), "close");
    const std::string shortUrl = server->baseUrl() + "/";
    const auto at = reply->body.find(shortUrl);
    ASSERT_NE(at, std::string::npos) << reply->body;
    // Takes the seven characters of a generated code right after the base URL and its slash, which
    // leaves out the rest of the JSON.
    const std::string code = reply->body.substr(at + shortUrl.size(), 7);
    auto store = server::openSqliteStore((m_dir.path() / "links.db").string());
    EXPECT_EQ(store->resolve(code), "http://example.com/in-flight") << "the link answered is not on disk";
}

// CPU seconds (user and system) the process has used, from /proc.
double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The text is cut after the name, so the first value is field 3, the state; fields 14 and 15
    // are then at index 11 and 12. They count clock ticks: 50 and 25 at 100 ticks a second give
    // 0.75 seconds. The process must still exist, otherwise the cut throws.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values((std::istream_iterator<std::string>(fields)), {});
    // utime and stime: fields 14 and 15 of the line, 12 and 13 after the name.
    return double(std::stoll(values.at(11)) + std::stoll(values.at(12))) / double(sysconf(_SC_CLK_TCK));
}

// Each entry of the folder is one open descriptor. It is the folder of the other process, so the
// descriptor used here to read it is not counted.
std::size_t openDescriptors(pid_t pid)
{
    const auto folder = "/proc/" + std::to_string(pid) + "/fd";
    return std::size_t(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST_F(ServerProcessTest, OutOfDescriptorsTheServerWaitsInsteadOfSpinningAndAnswersOnceSomeClose)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens descriptors of its own to check memory,
    // and reports false faults once none are left.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    // No cap of its own: the descriptor limit is what stops it.
    auto server = start({ "--max-connections", "0", "--max-connections-per-address", "0", "--threads", "1" });
    const pid_t pid = server->pid();
    // Leaves room for about eight more: with 20 open the limit is 28, and the 40 connections below
    // use that up several times over. The limit is lowered from outside once the server runs, so
    // that its start has all it needs.
    const rlim_t few = rlim_t(openDescriptors(pid) + 8);
    // The hard limit goes down with the soft one, because a process may raise its soft limit again
    // as far as the hard one.
    const rlimit low { few, few };
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

    std::vector<int> held;
    for (int i = 0; i < 40; ++i) {
        // The kernel completes a connection while the server has not accepted it, so these succeed
        // even when the server has no descriptor left. The ones not accepted stay in the queue and
        // keep the listener ready, which is what tempts a loop to spin.
        held.push_back(test::connectIdle(server->port()));
        ASSERT_GE(held.back(), 0);
    }
    // A behaviour check, not a speed one: a loop that spins on accept burns
    // what the machine gives it (a quarter of a core on a busy shared machine,
    // a whole one on a quiet one) while the connections wait; one that waits
    // uses next to nothing.
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = cpuSeconds(pid) - cpuStart;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    // Over two seconds the server may use 0.2 seconds of CPU. The bound is taken from the time
    // really passed, as a sleep can last longer than asked on a busy machine.
    EXPECT_LT(cpu, 0.1 * wall) << "CPU seconds " << cpu << " in " << wall << " s of waiting";

    for (const int fd : held)
        ::close(fd);
    // A new connection is sent after the held ones are closed. It is answered only if the server
    // takes up accepting again by itself, since nothing else tells it that descriptors have become
    // free.
    const test::Exchange health = test::exchange(server->port(),
        "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", std::chrono::seconds(10));
    EXPECT_TRUE(health.received.starts_with("HTTP/1.1 200 ")) << health.received << server->log();
    EXPECT_EQ(server->stop(SIGTERM), 0) << server->log();
}

TEST_F(ServerProcessTest, VessaroCliConvertsAListAndEveryShortUrlRedirects)
{
    const std::string key = addKey();
    auto server = start();
    std::vector<std::string> longUrls;
    std::string input;
    for (int i = 0; i < 60; ++i) {
        longUrls.push_back(
            "http://example.com/item?id=" + std::to_string(i) + "&ref=list#part" + std::to_string(i));
        // Every second line ends in CR LF. The redirect is compared with the URL without it, so a
        // carriage return left on the line would show as a wrong location.
        input += longUrls.back() + (i % 2 ? "\r\n" : "\n");
    }
    // This URL has a plus sign and percent escapes of its own. It comes back unchanged only if the
    // client encodes it once and the service decodes it once; a second decoding would turn the
    // plus into a blank and the escapes into raw bytes.
    longUrls.push_back("http://example.com/a+b/%E4%B8%AD?q=x+y");
    input += longUrls.back() + "\n";
    input += "not a URL, passed over by the client\n";

    const ProcessResult r
        = runProcess({ kCli, "--api-host", "127.0.0.1:" + std::to_string(server->port()), "--app-key", key },
            input, env());
    // 3: every qualifying line was shortened, and the client says a line was passed over.
    ASSERT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find("line 62"), std::string::npos) << r.err;
    std::vector<std::string> shortUrls;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        shortUrls.push_back(line);
    ASSERT_EQ(shortUrls.size(), longUrls.size()) << r.out;

    HttpClient client(server->port());
    for (std::size_t i = 0; i < longUrls.size(); ++i) {
        ASSERT_TRUE(shortUrls[i].starts_with(server->baseUrl() + "/")) << shortUrls[i];
        const HttpResult redirect = client.get(shortUrls[i].substr(server->baseUrl().size()));
        EXPECT_EQ(redirect.status, 302);
        EXPECT_EQ(redirect.header("location"), longUrls[i]);
    }
    // A second run gives the same links.
    const ProcessResult again
        = runProcess({ kCli, "--api-host", "127.0.0.1:" + std::to_string(server->port()), "--app-key", key },
            input, env());
    EXPECT_EQ(again.out, r.out);
    EXPECT_EQ(server->log().find(key), std::string::npos);
}

// vessaro-cli --tsv --columns against the service, on each engine: a list of
// named links and links that end made in one run, each line with its own
// outcome (the service's refusals and a bad column among them), and plain
// lines as they always were.
class VessaroCliColumns : public ServerProcessTest, public ::testing::WithParamInterface<std::string>
{
protected:
    void SetUp() override
    {
        // On SQLite m_database stays empty and the base fixture uses its own file. On PostgreSQL
        // it is set here, before the test body runs, so addKey() and the server both use the new
        // database.
        if (GetParam() != "postgresql")
            return;
        if (!postgresCluster())
            GTEST_SKIP() << noPostgresCluster("vessaro-cli's columns on PostgreSQL");
        m_postgres.emplace("cli_columns");
        m_database = m_postgres->url();
    }

    std::optional<PostgresDatabase> m_postgres;
};

INSTANTIATE_TEST_SUITE_P(Engines, VessaroCliColumns, ::testing::Values("sqlite", "postgresql"),
    [](const auto &info) { return info.param; });

TEST_P(VessaroCliColumns, NamedLinksAreMadeInOneRunEachLineWithItsOwnOutcome)
{
    const std::string key = addKey();
    // The secret keys add made, which a server on PostgreSQL would otherwise
    // look for in the user's own data folder.
    const std::string secret = (m_dir.path() / "data" / "vessaro" / "key-secret").string();
    // On SQLite the secret lies beside the database and the server finds it without being told, so
    // no option is passed there.
    auto server = start(m_database.empty() ? std::vector<std::string> {}
                                           : std::vector<std::string> { "--key-secret-file", secret });
    const std::string base = server->baseUrl();
    const std::vector<std::string> cli { kCli, "--api-host", "127.0.0.1:" + std::to_string(server->port()),
        "--app-key", key, "--tsv" };
    const auto rowsOf = [](const std::string &out) {
        std::vector<std::vector<std::string>> rows;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> &fields = rows.emplace_back();
            // getline gives no field after a closing tab, so a row whose last column is empty
            // would come out one short. With a tab added, "a\tb\t" gives "a", "b" and "", and a
            // row without a reason still has its four columns.
            std::istringstream columns(line + "\t");
            for (std::string field; std::getline(columns, field, '\t');)
                fields.push_back(field);
        }
        return rows;
    };

    // The plain lines alone, without the column form, as today.
    const ProcessResult plain
        = runProcess(cli, "http://example.com/plain-1\nhttp://example.com/plain-2\n", env());
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    const auto plainRows = rowsOf(plain.out);
    ASSERT_EQ(plainRows.size(), 2u) << plain.out;

    enum What { Plain, Named, Code, Reason, PassedOver };
    struct Line
    {
        std::string text;
        What what;
        std::string expected; // the alias, the reason, or the plain run's row (its index)
    };
    const std::vector<Line> lines {
        { "http://example.com/plain-1", Plain, "0" },
        { "http://example.com/winter\twinter-sale", Named, "winter-sale" },
        { "http://example.com/spring?a=1&alias=evil\tspring_2027\t2099-06-01T00:00:00+00:00\t5", Named,
            "spring_2027" },
        { "http://example.com/once\t\t\t1", Code, "" },
        { "http://example.com/summer\twinter-sale", Reason,
            "HTTP 409: The alias is taken by a link to another URL." },
        { "http://example.com/short\tab", Reason,
            "bad alias \"ab\" in column 2: not 3 to 64 of A-Z a-z 0-9 _ -" },
        { "http://example.com/past\t\t2001-01-01T00:00:00Z", Reason,
            "HTTP 400: expires is not in the future." },
        { "http://example.com/admin\tAdmin", Reason,
            "HTTP 400: The alias is the name of one of the service's own paths." },
        { "not a URL\twith a tab", PassedOver, "passed over: not an http:// or https:// address" },
        { "http://example.com/plain-2", Plain, "1" },
        { "http://example.com/winter\twinter-sale", Named, "winter-sale" },
    };
    std::string input;
    for (const Line &line : lines)
        input += line.text + "\n";
    std::vector<std::string> withColumns = cli;
    withColumns.push_back("--columns");
    const ProcessResult run = runProcess(withColumns, input, env());
    ASSERT_EQ(run.exit_code, 3) << run.err;
    EXPECT_EQ(run.err,
        "4 of 10 lines gave no short URL: line 5 (HTTP 409: The alias is taken by a link to another URL.), "
        "line 6 "
        "(bad alias \"ab\" in column 2: not 3 to 64 of A-Z a-z 0-9 _ -), line 7 (HTTP 400: expires is not in "
        "the "
        "future.), line 8 (HTTP 400: The alias is the name of one of the service's own paths.)\n"
        "1 non-blank line was passed over, not being http:// or https:// addresses: line 9\n");
    const auto rows = rowsOf(run.out);
    ASSERT_EQ(rows.size(), lines.size()) << run.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line &line = lines[i];
        const std::vector<std::string> &row = rows[i];
        SCOPED_TRACE(line.text);
        ASSERT_EQ(row.size(), 4u) << run.out;
        EXPECT_EQ(row[0], std::to_string(i + 1));
        // A line passed over is shown whole with its tab written as \t, since a real tab would
        // split it into another column. For the others the URL ends at the first tab, or at the
        // end of the line when there is none.
        const std::string url
            = line.what == PassedOver ? "not a URL\\twith a tab" : line.text.substr(0, line.text.find('\t'));
        EXPECT_EQ(row[1], url) << "the long URL is the URL column";
        switch (line.what) {
        case Plain:
            EXPECT_EQ(std::vector(row.begin() + 1, row.end()),
                std::vector(plainRows[std::stoul(line.expected)].begin() + 1,
                    plainRows[std::stoul(line.expected)].end()))
                << "a line without a tab is as it always was";
            break;
        case Named:
            EXPECT_EQ(row[2], base + "/" + line.expected);
            EXPECT_EQ(row[3], "");
            break;
        case Code:
            EXPECT_TRUE(std::regex_match(row[2], std::regex(base + "/[0-9A-Za-z]{7}"))) << row[2];
            EXPECT_EQ(row[3], "");
            break;
        case Reason:
        case PassedOver:
            EXPECT_EQ(row[2], "");
            EXPECT_EQ(row[3], line.expected);
            break;
        }
    }

    // Each link goes where its line said, and ends as it said.
    HttpClient client(server->port());
    EXPECT_EQ(client.get("/winter-sale").header("location"), "http://example.com/winter");
    EXPECT_EQ(client.get("/spring_2027").header("location"), "http://example.com/spring?a=1&alias=evil");
    EXPECT_EQ(client.get("/summer").status, 404) << "the refused alias made nothing";
    const std::string once = rows[3][2].substr(base.size());
    // The same URL without a limit must get another link. If it were given the limited one, a
    // caller who asked for a lasting link would have one that stops after a single visit.
    EXPECT_NE(rows[3][2], shorten(client, key, "http://example.com/once"))
        << "a plain shorten gets a link of its own";
    // Nothing has visited this link before, so the one visit allowed is this one and the next
    // request already finds the link used up.
    EXPECT_EQ(client.get(once).status, 302);
    EXPECT_EQ(client.get(once).status, 410) << "max_visits 1 reached the service";
    {
        namespace store = vessaro::server;
        // Opens the server's database a second time, while the server runs, to read the expiry and
        // limit as stored. Creation::Refused keeps a wrong path from giving an empty new database.
        store::OpenedDatabase opened = store::openDatabase(
            database(), secret, store::Creation::Refused, store::KeySecretUse::NotNeeded);
        store::LinkQuery query;
        query.code = "spring_2027";
        const store::LinkPage page = opened.admin->links(query);
        ASSERT_EQ(page.links.size(), 1u);
        EXPECT_EQ(page.links[0].expires, std::optional<std::int64_t>(4083955200)) << "2099-06-01T00:00:00Z";
        EXPECT_EQ(page.links[0].max_visits, std::optional<std::int64_t>(5));
        query.code = "short";
        EXPECT_TRUE(opened.admin->links(query).links.empty());
    }
    // A second run of the same list: the named links are the same links.
    const ProcessResult again = runProcess(withColumns, input, env());
    EXPECT_EQ(again.exit_code, 3) << again.err;
    const auto againRows = rowsOf(again.out);
    ASSERT_EQ(againRows.size(), rows.size());
    for (std::size_t i : { 0, 1, 2, 4, 5, 6, 7, 8, 9, 10 })
        EXPECT_EQ(againRows[i], rows[i]) << "line " << i + 1;
    EXPECT_EQ(server->stop(SIGTERM), 0) << server->log();
}

TEST_F(ServerProcessTest, EveryShortUrlSentBeforeAKill9StillRedirectsAfterARestart)
{
    constexpr int kLines = 10000;
    constexpr int kClients = 4;
    const std::string key = addKey();
    auto server = start();
    const unsigned short port = server->port();

    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> received; // short URL, long URL
    std::atomic<int> count { 0 };
    std::atomic<bool> killed { false };
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            HttpClient client(port);
            // The clients share the lines by their remainder: with four of them, client 1 asks for
            // 1, 5, 9 and so on. No URL is asked for twice, so each entry of `received` stands for
            // a link of its own.
            for (int i = c; i < kLines; i += kClients) {
                const std::string longUrl = "https://example.com/crash/" + std::to_string(i);
                std::string shortUrl;
                try {
                    shortUrl = shorten(client, key, longUrl);
                } catch (const std::exception &) {
                    return; // the server is gone
                }
                if (shortUrl.empty())
                    return;
                std::lock_guard lock(mutex);
                received.emplace_back(shortUrl, longUrl);
                // The reply is recorded before it is counted, so the list holds at least 5000
                // links when the kill is sent. Other clients may still add replies that had
                // reached them by then; those were promised too and are checked like the rest.
                if (++count == kLines / 2 && !killed.exchange(true))
                    kill(server->pid(), SIGKILL);
            }
        });
    }
    for (auto &t : clients)
        t.join();
    ASSERT_TRUE(killed.load()) << "the conversion ended before the kill";
    server->stop(SIGKILL); // reaps it
    EXPECT_GE(received.size(), std::size_t(kLines / 2));
    // Fewer than all lines means that the kill really cut the conversion short, with requests
    // still to come.
    EXPECT_LT(received.size(), std::size_t(kLines));

    auto restarted = start();
    HttpClient client(restarted->port());
    // The restarted server may listen on another port, while the short URLs name the old one.
    // Their old base is cut off and just the path is asked of the new server.
    const std::string oldBase = "http://127.0.0.1:" + std::to_string(port);
    int missing = 0;
    for (const auto &[shortUrl, longUrl] : received) {
        const HttpResult r = client.get(shortUrl.substr(oldBase.size()));
        // A link that leads to the wrong URL counts as lost just like one that is not found. The
        // total is reported once at the end, so a large loss does not print thousands of failures.
        if (r.status != 302 || r.header("location") != longUrl)
            ++missing;
    }
    EXPECT_EQ(missing, 0) << "of " << received.size();
}

} // namespace
} // namespace vessaro::test
