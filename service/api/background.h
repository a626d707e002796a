#pragma once

// Threads that write in the background (visit counts, the access log) yield
// the core to the network threads when both want it: a flush then waits a
// little rather than hold a redirect up. The scheduler still gives them their
// share, so they never starve.

#include <cerrno>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vessaro::server {

inline void yieldToNetworkThreads()
{
    const auto tid = id_t(::syscall(SYS_gettid));
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, tid, now + 10 > 19 ? 19 : now + 10);
}

} // namespace vessaro::server
