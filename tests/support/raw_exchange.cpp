/*
 * Sends bytes over a new loopback connection and collects the reply until the peer closes or time
 * runs out. A failed connection yields an empty result with closed still false.
 */
#include "raw_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vessaro::test {

int connectIdle(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Exchange exchange(unsigned short port, const std::string &bytes, std::chrono::milliseconds deadline)
{
    Exchange result;
    const int fd = connectIdle(port);
    if (fd < 0)
        return result;
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        // Waits in steps of 50 ms, so the deadline is overrun by little more than one step.
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buffer[4096];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close; an error such as a reset counts as closed too.
        if (n <= 0) {
            result.closed = true;
            break;
        }
        result.received.append(buffer, std::size_t(n));
    }
    ::close(fd);
    return result;
}

} // namespace vessaro::test
