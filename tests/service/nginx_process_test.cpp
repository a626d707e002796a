// nginx as tests/support starts it in front of the servers (the PostgreSQL
// multi-instance tests, the service bench): whatever it started ends with it.

#include "process.h"
#include "service_processes.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

namespace vessaro::test {
namespace {

bool running(pid_t pid)
{
    // A pid handed out again would not be nginx's.
    std::ifstream command("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text;
    std::getline(command, text);
    return ::kill(pid, 0) == 0 && text.find("nginx") != std::string::npos;
}

TEST(Nginx, EndsItsWorkerWhenItGoes)
{
    if (!Nginx::available())
        GTEST_SKIP() << "no /usr/sbin/nginx";
    TempDir folder("vessaro-nginx");
    std::vector<pid_t> workers;
    {
        Nginx nginx(folder.path(), {});
        workers = childrenOf(nginx.pid());
        ASSERT_EQ(workers.size(), 1u) << "nginx runs one worker";
        ASSERT_TRUE(running(workers.front()));
    }
    // The master has waited for its worker before it ended: nothing to wait for here.
    for (pid_t worker : workers) {
        EXPECT_FALSE(running(worker)) << "nginx's worker " << worker << " outlived its master";
        if (running(worker))
            ::kill(worker, SIGKILL); // not left behind by this test either
    }
}

} // namespace
} // namespace vessaro::test
