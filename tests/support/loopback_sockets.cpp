/*
 * Binds sockets to loopback ports picked by the system and holds them open until their owners are
 * destroyed.
 */
#include "loopback_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <tuple>
#include <utility>

namespace vessaro::test {

namespace {

// A socket bound to 127.0.0.1 on a port the system picks, listening or not;
// its descriptor and the port.
std::pair<int, int> boundSocket(bool listening)
{
    // Close-on-exec keeps the descriptor out of started programs unless it is handed down on
    // purpose.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket() failed");
    // The port stays 0 here, which asks bind() for a free one; getsockname() then writes the
    // chosen port into the same structure.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || (listening && listen(fd, 511) != 0)
        || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error(listening ? "cannot listen on 127.0.0.1" : "cannot bind on 127.0.0.1");
    }
    return { fd, ntohs(address.sin_port) };
}

} // namespace

LoopbackListener::LoopbackListener()
{
    std::tie(m_fd, m_port) = boundSocket(true);
}

LoopbackListener::~LoopbackListener()
{
    if (m_fd >= 0)
        close(m_fd);
}

// The source is left with -1, so only the new owner closes the descriptor.
LoopbackListener::LoopbackListener(LoopbackListener &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_port(other.m_port)
{
}

RefusingPort::RefusingPort()
{
    std::tie(m_fd, m_port) = boundSocket(false);
}

RefusingPort::~RefusingPort()
{
    close(m_fd);
}

} // namespace vessaro::test
