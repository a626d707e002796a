// Item 14: the URL parser (service/url/) alone over the URLs of the tests'
// corpus it accepts, beside the server's CPU per shorten of the same URLs and
// per cached redirect.

#include "parts.h"
#include "shared.h"
#include "url/whatwg_url.h"
#include "url_corpus.h"
#include "wrk_load.h"

#include <time.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::bench {

namespace {

double threadCpuSeconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

} // namespace

void urlParser()
{
    note(u"url: the URL parser alone against the server's CPU per shorten and per cached redirect"_s);
    // Only the URLs the parser accepts: a refused one is never shortened nor
    // redirected to, so its cost says nothing of either.
    std::vector<std::string> accepted;
    for (const auto &url : testing::makeUrlCorpus(20261216, g_counts.corpusUrls)) {
        if (std::holds_alternative<url::ParsedUrl>(url::parseHttpUrl(url.text)))
            accepted.push_back(url.text);
    }
    if (accepted.empty())
        throw std::runtime_error("the parser accepted none of the corpus");

    double parsePerUrl = 1e9;
    for (int rep = 0; rep < g_counts.reps; ++rep) {
        const double start = threadCpuSeconds();
        std::size_t rounds = 0, parsed = 0;
        do {
            for (const auto &url : accepted)
                parsed += std::holds_alternative<url::ParsedUrl>(url::parseHttpUrl(url));
            ++rounds;
        } while (threadCpuSeconds() - start < g_counts.parserSeconds);
        if (parsed != rounds * accepted.size())
            throw std::runtime_error("the parser refused a URL it had accepted");
        parsePerUrl = std::min(parsePerUrl, (threadCpuSeconds() - start) / double(rounds * accepted.size()));
    }

    const std::string database = sqliteDatabase(g_folder / "url.db");
    const std::string key = keyOf(database);
    auto server = startServer(database, "url");

    // Shortens of the accepted URLs, by 16 clients; the codes serve the redirects.
    const double shortenStart = cpuSecondsOf({ server->pid() });
    const auto codes = shortenAll(server->port(), key, accepted);
    const double shortenPerRequest
        = (cpuSecondsOf({ server->pid() }) - shortenStart) / double(accepted.size());

    const auto codesPath = g_folder / "url-codes.txt";
    std::size_t shortened = 0;
    {
        std::ofstream file(codesPath);
        for (const auto &code : codes) {
            if (code.size() == 7 && shortened++ < 512)
                file << code << '\n';
        }
    }
    double redirectPerRequest = 1e9;
    for (int rep = 0; rep < g_counts.reps; ++rep) {
        const Load load = runWrk(server->port(), kListScript, { codesPath.string() }, 32, { server->pid() });
        redirectPerRequest = std::min(redirectPerRequest, load.cpuPerRequest);
    }

    printRow(u"14"_s,
        u"URL parser alone, CPU per accepted URL (%1 of %2 corpus URLs)"_s.arg(withThousands(accepted.size()))
            .arg(withThousands(g_counts.corpusUrls)),
        formatSeconds(parsePerUrl));
    printRow(u"14"_s,
        u"server CPU per shorten of an accepted URL (whole request path, SQLite; %1 shortened)"_s.arg(
            withThousands(shortened)),
        formatSeconds(shortenPerRequest));
    printRow(u"14"_s, u"server CPU per redirect, code in cache (wrk, 32 connections)"_s,
        formatSeconds(redirectPerRequest));
    // A shorten runs the parser: this one is its share.
    printRow(u"14"_s, u"URL parser per accepted URL / server CPU per shorten of one"_s,
        formatRatio(parsePerUrl / shortenPerRequest));
    // A cached redirect does not: the redirect is the yardstick the goal names.
    const double ratio = parsePerUrl / redirectPerRequest;
    printRow(u"14"_s, u"URL parser per accepted URL / server CPU per cached redirect"_s, formatRatio(ratio),
        u"<= 0.1 x"_s, verdict(ratio <= 0.1));
    // What a shorten costs beyond a redirect: the commit's share, the key, the
    // URL's parsing and hashing.
    const double shortenRatio = shortenPerRequest / redirectPerRequest;
    printRow(u"14"_s, u"server CPU per shorten / per cached redirect"_s, formatRatio(shortenRatio),
        u"<= 3.0 x"_s, verdict(shortenRatio <= 3.0));
}

} // namespace vessaro::bench
