#pragma once

// Load from wrk, one thread, for a fixed time, with one of three scripts; the
// server's CPU is read from /proc over the run.

#include "shared.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vessaro::bench {

// A list of codes in turn (args: the file of codes, one a line).
extern const char *const kListScript;
// A random code out of a links database's (args: the links, a seed), by
// linkCode()'s arithmetic (link_databases.h).
extern const char *const kRandomScript;
// A new long URL on every request (args: the key, a prefix new to the run).
extern const char *const kShortenScript;

struct Load
{
    double perSecond = 0;
    double p99 = 0; // seconds
    double cpuPerRequest = 0; // seconds of the server's CPU
    double requests = 0;
};

// The best of several runs of one side: most requests/s, least p99, least CPU.
void keepBest(Load &best, const Load &load);

// One wrk run: one thread, `connections` connections, g_counts.loadSeconds,
// on loadCore; the CPU of serverPids is read over its run. during, if given,
// is called a second before the end, while the load is on. Throws when wrk
// saw a failed request.
Load runWrk(int port, const char *script, const std::vector<std::string> &scriptArgs, int connections,
    const std::vector<pid_t> &serverPids, int loadCore = kLoadCore, const std::function<void()> &during = {});

} // namespace vessaro::bench
