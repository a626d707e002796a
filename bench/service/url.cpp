// Item 14: the URL parser (service/url/) alone over the tests' corpus, beside
// the server's CPU per shorten of the same URLs and per cached redirect.

#include "parts.h"
#include "shared.h"
#include "url/whatwg_url.h"
#include "url_corpus.h"
#include "wrk_load.h"

#include <time.h>

#include <fstream>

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
    note(u"url: the URL parser alone against the server's CPU per redirect and per shorten"_s);
    const std::size_t corpusSize = g_counts.corpusUrls;
    const auto corpus = testing::makeUrlCorpus(20261216, corpusSize);

    double parsePerUrl = 1e9;
    std::size_t accepted = 0;
    for (int rep = 0; rep < g_counts.reps; ++rep) {
        const double start = threadCpuSeconds();
        std::size_t rounds = 0;
        accepted = 0;
        do {
            for (const auto &url : corpus)
                accepted += std::holds_alternative<url::ParsedUrl>(url::parseHttpUrl(url.text));
            ++rounds;
        } while (threadCpuSeconds() - start < g_counts.parserSeconds);
        accepted /= rounds;
        parsePerUrl = std::min(parsePerUrl, (threadCpuSeconds() - start) / double(rounds * corpusSize));
    }

    const std::string database = sqliteDatabase(g_folder / "url.db");
    const std::string key = keyOf(database);
    auto server = startServer(database, "url");

    // Shortens of the corpus, by 16 clients; the codes serve the redirects.
    std::vector<std::string> urls;
    for (const auto &url : corpus)
        urls.push_back(url.text);
    const double shortenStart = cpuSecondsOf({ server->pid() });
    const auto codes = shortenAll(server->port(), key, urls);
    const double shortenPerRequest = (cpuSecondsOf({ server->pid() }) - shortenStart) / double(urls.size());

    const auto codesPath = g_folder / "url-codes.txt";
    {
        std::ofstream file(codesPath);
        std::size_t written = 0;
        for (const auto &code : codes) {
            if (code.size() == 7 && written++ < 512)
                file << code << '\n';
        }
    }
    double redirectPerRequest = 1e9;
    for (int rep = 0; rep < g_counts.reps; ++rep) {
        const Load load = runWrk(server->port(), kListScript, { codesPath.string() }, 32, { server->pid() });
        redirectPerRequest = std::min(redirectPerRequest, load.cpuPerRequest);
    }

    printRow(u"14"_s,
        u"URL parser alone, CPU per URL (%1 of the corpus, %2 accepted)"_s.arg(withThousands(corpusSize))
            .arg(accepted),
        formatSeconds(parsePerUrl));
    printRow(u"14"_s, u"server CPU per shorten of a corpus URL (whole request path, SQLite)"_s,
        formatSeconds(shortenPerRequest));
    printRow(u"14"_s, u"server CPU per redirect, code in cache (wrk, 32 connections)"_s,
        formatSeconds(redirectPerRequest));
    printRow(u"14"_s, u"URL parser per URL / server CPU per shorten"_s,
        formatRatio(parsePerUrl / shortenPerRequest));
    const double ratio = parsePerUrl / redirectPerRequest;
    printRow(u"14"_s, u"URL parser per URL / server CPU per cached redirect"_s, formatRatio(ratio),
        u"<= 0.1 x"_s, verdict(ratio <= 0.1));
}

} // namespace vessaro::bench
