#pragma once

// A thread that writes in the background (the access log's blocks) yields the
// core to the network threads when both want it: its write then waits a
// little rather than hold a redirect up. The scheduler still gives it its
// share, so it never starves. Not for the visit writer: under full load its
// share would fall short of the visits coming in, and they would pile up.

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
