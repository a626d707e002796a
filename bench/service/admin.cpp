// Item 16: the admin page's list of links, 50 rows, at 10k and at 10M links.

#include "http_client.h"
#include "link_databases.h"
#include "parts.h"
#include "process.h"
#include "shared.h"

#include <map>
#include <regex>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::bench {

namespace {

// A signed-in operator's browser on the admin listener: keeps the cookies it
// is given and reads pages over one kept-alive connection.
class AdminBrowser
{
public:
    AdminBrowser(int port, const std::string &key)
        : m_client(static_cast<unsigned short>(port))
    {
        const std::string form = get("/login").body;
        std::smatch token;
        if (!std::regex_search(form, token, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\"")))
            throw std::runtime_error("the sign-in form has no token");
        const std::string body = "csrf=" + token.str(1) + "&key=" + key;
        send("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieHeader()
            + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\n\r\n" + body);
        if (!m_cookies.count("vessaro_session"))
            throw std::runtime_error("signing in to the admin page failed");
    }

    test::HttpResult get(const std::string &target)
    {
        return send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieHeader() + "\r\n");
    }

private:
    std::string cookieHeader() const
    {
        std::string header;
        for (const auto &[name, value] : m_cookies)
            header += (header.empty() ? "Cookie: " : "; ") + name + "=" + value;
        return header.empty() ? header : header + "\r\n";
    }
    test::HttpResult send(const std::string &bytes)
    {
        auto reply = m_client.raw(bytes);
        if (!reply)
            throw std::runtime_error("the admin listener closed without a reply");
        if (const std::string cookie = reply->header("set-cookie"); !cookie.empty()) {
            const auto eq = cookie.find('=');
            m_cookies[cookie.substr(0, eq)] = cookie.substr(eq + 1, cookie.find(';') - eq - 1);
        }
        return *reply;
    }
    test::HttpClient m_client;
    std::map<std::string, std::string> m_cookies;
};

// The rows of a links page, checked: a page that fails or comes back short
// would time an error page instead.
std::string linksPage(AdminBrowser &browser, const std::string &target)
{
    const auto reply = browser.get(target);
    std::size_t rows = 0;
    for (auto at = reply.body.find("<tr><td><a href=\"/links/"); at != std::string::npos;
         at = reply.body.find("<tr><td><a href=\"/links/", at + 1))
        ++rows;
    if (reply.status != 200 || rows != 50)
        throw std::runtime_error("GET " + target + ": status " + std::to_string(reply.status) + ", "
            + std::to_string(rows) + " rows");
    return reply.body;
}

// The page's "next" link, as a browser would follow it.
std::string nextOf(const std::string &page)
{
    std::smatch link;
    if (!std::regex_search(page, link, std::regex("id=\"next\" href=\"([^\"]+)\"")))
        throw std::runtime_error("a links page without a next link");
    return std::regex_replace(link.str(1), std::regex("&amp;"), "&");
}

} // namespace

// The newest first, a later page and one half way down by their keysets, a
// search by the long URL's host. Each figure is pages read one after another
// for a while by one signed-in client on the load core, alternating the two
// servers; per page, the server's CPU (judged) and the client's wall time;
// best of g_counts.reps turns.
void adminPages()
{
    constexpr int kLaterPage = 6; // the first page's "next" followed five times
    const std::uint64_t sizes[] = { g_counts.fewLinks, g_counts.manyLinks };
    const QString names[] = { countName(sizes[0]), countName(sizes[1]) };
    note(u"admin: the links pages at %1 and %2 links"_s.arg(names[0], names[1]));
    std::vector<std::unique_ptr<test::ServerProcess>> servers;
    std::vector<std::unique_ptr<AdminBrowser>> browsers;
    std::vector<std::vector<std::string>> targets;
    for (const auto links : sizes) {
        const std::string database = linksDatabase(links);
        // A cache built before the admin page's migrations gets them here,
        // once, and outside the timing.
        const auto start = Clock::now();
        const auto migrated = test::runProcess(
            { VESSARO_SERVER_PATH, "migrate", "--database", database }, {}, {}, std::chrono::minutes(60));
        if (migrated.exit_code != 0)
            throw std::runtime_error("vessaro-server migrate failed: " + migrated.err);
        note(u"admin: migrating the %1 links took %2"_s.arg(links).arg(formatSeconds(secondsSince(start))));
        const auto added = test::runProcess(
            { VESSARO_SERVER_PATH, "keys", "add", "--admin", "--label", "bench", "--database", database });
        std::smatch key;
        static const std::regex tenDigits("\\b[0-9]{10}\\b");
        if (added.exit_code != 0 || !std::regex_search(added.out, key, tenDigits))
            throw std::runtime_error("vessaro-server keys add --admin failed: " + added.err);
        servers.push_back(startServer(database, "admin-" + std::to_string(links)));
        browsers.push_back(std::make_unique<AdminBrowser>(servers.back()->adminPort(), key.str()));
        std::string later = "/links";
        for (int page = 1; page < kLaterPage; ++page)
            later = nextOf(linksPage(*browsers.back(), later));
        const std::string deep = "/links?before=" + std::to_string(kLinksCreated) + "." + middleCode(links);
        targets.push_back({ "/links", later, deep, "/links?host=www.example.com" });
    }
    const QString kinds[] = { u"newest first"_s, u"page %1 (keyset)"_s.arg(kLaterPage),
        u"half way (keyset)"_s, u"host search"_s };
    constexpr int kKinds = int(std::size(kinds));
    Timing best[2][kKinds];
    for (int rep = 0; rep < g_counts.reps; ++rep) {
        for (int kind = 0; kind < kKinds; ++kind) {
            for (std::size_t s = 0; s < 2; ++s) {
                pinThisThread(kLoadCore);
                const double cpuBefore = cpuSecondsOf({ servers[s]->pid() });
                const auto start = Clock::now();
                int pages = 0;
                while (secondsSince(start) < g_counts.pageSeconds) {
                    linksPage(*browsers[s], targets[s][std::size_t(kind)]);
                    ++pages;
                }
                const Timing t { secondsSince(start) / pages,
                    (cpuSecondsOf({ servers[s]->pid() }) - cpuBefore) / pages };
                pinThisThread(-1);
                Timing &b = best[s][kind];
                b.wall = b.wall == 0 ? t.wall : std::min(b.wall, t.wall);
                b.cpu = b.cpu == 0 ? t.cpu : std::min(b.cpu, t.cpu);
            }
        }
    }
    // The verdict is on the server's CPU, the work that grows with the links;
    // the client's clock adds the loopback and the client, and moves with
    // whatever else the machine runs.
    for (int kind = 0; kind < kKinds; ++kind) {
        const Timing &small = best[0][kind];
        const Timing &large = best[1][kind];
        printRow(u"16"_s, u"admin /links, %1: per page, %2 / %3 links"_s.arg(kinds[kind], names[0], names[1]),
            formatSeconds(small.wall) + u" / "_s + formatSeconds(large.wall));
        printRow(u"16"_s,
            u"admin /links, %1: server CPU per page, %2 / %3"_s.arg(kinds[kind], names[0], names[1]),
            formatSeconds(small.cpu) + u" / "_s + formatSeconds(large.cpu));
        printRow(u"16"_s, u"admin /links, %1: per page, %2 / %3 links"_s.arg(kinds[kind], names[1], names[0]),
            formatRatio(large.wall / small.wall));
        const double ratio = large.cpu / small.cpu;
        printRow(u"16"_s,
            u"admin /links, %1: server CPU per page, %2 / %3 links"_s.arg(kinds[kind], names[1], names[0]),
            formatRatio(ratio), u"<= 2.0 x"_s, verdict(ratio <= 2.0));
    }
}

} // namespace vessaro::bench
