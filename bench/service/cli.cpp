// Item 11: new URLs through vessaro-cli --parallel 16 and the server on
// SQLite, beside raw 32-row commits of as many rows.

#include "parts.h"
#include "process.h"
#include "raw_databases.h"
#include "shared.h"

#include <fstream>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vessaro::bench {

void cli()
{
    const int lines = g_counts.cliLines;
    const QString linesName = withThousands(std::uint64_t(lines));
    note(u"cli: vessaro-cli --parallel 16 through vessaro-server against raw 32-row commits"_s);
    const std::string database = sqliteDatabase(g_folder / "cli.db");
    const std::string key = keyOf(database);
    auto server = startServer(database, "cli");
    const auto input = g_folder / "cli-input.txt";
    {
        std::ofstream file(input);
        for (int i = 0; i < lines; ++i)
            file << "http://cli.example/item/" << i << "?ref=bench&n=" << i << '\n';
    }
    const auto output = g_folder / "cli-output.txt";
    const auto before = linksAndBatches(server->adminPort());
    const auto start = Clock::now();
    auto process = onCore(kLoadCore, [&] {
        test::Process::Options options;
        options.stdinPath = input.string();
        options.stdoutPath = output.string();
        options.stderrPath = (g_folder / "cli.err").string();
        return std::make_unique<test::Process>(
            std::vector<std::string> { VESSARO_CLI_PATH, "--api-host",
                "127.0.0.1:" + std::to_string(server->port()), "--app-key", key, "--parallel", "16" },
            options);
    });
    if (process->waitForExit(600s).value_or(-1) != 0)
        throw std::runtime_error("vessaro-cli failed; see " + (g_folder / "cli.err").string());
    const double throughServer = secondsSince(start) / lines;
    const auto after = linksAndBatches(server->adminPort());
    std::ifstream result(output);
    int results = 0;
    for (std::string line; std::getline(result, line);)
        results += !line.empty();
    if (results != lines)
        throw std::runtime_error("vessaro-cli gave " + std::to_string(results) + " short URLs");
    server.reset();

    RawSqlite raw("raw-cli.db");
    const double rawPerLine = 1 / onCore(kServerCore, [&] { return raw.rowsPerSecond(32, lines); });
    printRow(u"11"_s, u"%1 new URLs, per line: raw 32-row commits / vessaro-cli"_s.arg(linesName),
        formatSeconds(rawPerLine) + u" / "_s + formatSeconds(throughServer));
    printRow(u"11"_s, u"%1 new URLs: rows per commit of the server"_s.arg(linesName),
        QString::number((after.first - before.first) / std::max(1.0, after.second - before.second), 'f', 1));
    const double ratio = throughServer / rawPerLine;
    printRow(u"11"_s, u"%1 new URLs, per line: vessaro-cli --parallel 16 / raw"_s.arg(linesName),
        formatRatio(ratio), u"<= 1.5 x"_s, verdict(ratio <= 1.5));
}

} // namespace vessaro::bench
