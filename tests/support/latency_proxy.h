#pragma once

// A round trip of the network's, between a client and a server on this
// machine: a TCP proxy on 127.0.0.1 that holds every byte for a set time in
// each direction before passing it on. Bytes keep their order and each piece
// is released at its arrival time plus the delay, so the delay adds latency
// without capping throughput. No Qt.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vessaro::test {

class LatencyProxy
{
public:
    // Forwards connections to 127.0.0.1:targetPort, each direction held for
    // delayEachWay (a round trip costs twice that).
    LatencyProxy(int targetPort, std::chrono::milliseconds delayEachWay);
    // Closes every connection and stops the proxy's thread.
    ~LatencyProxy();
    LatencyProxy(const LatencyProxy &) = delete;
    LatencyProxy &operator=(const LatencyProxy &) = delete;

    int port() const { return m_port; }
    // Connections accepted from clients so far.
    int acceptedConnections() const { return m_accepted.load(); }
    // Resets a connection (both of its sockets, SO_LINGER 0) as soon as it has
    // passed this many bytes from the server to the client; 0: never.
    void resetAfterReplyBytes(std::int64_t bytes) { m_resetAfter.store(bytes); }
    // Connections reset so far by resetAfterReplyBytes.
    int resets() const { return m_resets.load(); }

private:
    struct Connection;
    void run();

    int m_targetPort = 0;
    std::chrono::milliseconds m_delay;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    int m_port = 0;
    std::atomic_bool m_stopping { false };
    std::atomic_int m_accepted { 0 };
    std::atomic_int m_resets { 0 };
    std::atomic<std::int64_t> m_resetAfter { 0 };
    std::thread m_thread;
};

} // namespace vessaro::test
