/*
 * Relays TCP connections on one thread, which sleeps in poll() until a socket is ready, a held
 * piece comes due or the eventfd is written. What is read from one end is queued with a release
 * time and written to the other end once that time has come. Each connection keeps one queue per
 * direction, and its sockets are read, written and closed on that thread alone. The owner steers
 * the thread through atomics and the eventfd, so the queues need no lock.
 */
#include "latency_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace vessaro::test {

namespace {

using Clock = std::chrono::steady_clock;

// A direction stops reading while this much waits in it, so that a slow
// reader at one end holds back the other end as TCP would.
constexpr std::size_t MostHeldBytes = 4 * 1024 * 1024;

void closeWithReset(int fd)
{
    if (fd < 0)
        return;
    // Linger switched on with a time of zero makes close() discard unsent data and send RST, so
    // the peer gets an error where a plain close would look like an orderly end.
    const linger abortive { 1, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
}

void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

sockaddr_in loopback(int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

struct Piece
{
    Clock::time_point due;
    std::vector<char> bytes;
    std::size_t sent = 0;
};

// One direction of a connection: what was read from `from` and waits to be
// written to `to`.
struct Direction
{
    // Sorted by due time, since each piece is due at its reading time plus one fixed delay;
    // looking at the front is enough.
    std::deque<Piece> held;
    std::size_t heldBytes = 0;
    std::int64_t passed = 0;
    bool ended = false; // `from` closed its sending side
    bool shutDown = false; // and that was passed on

    enum class Step { Fine, Failed };

    Step read(int from, Clock::time_point now, std::chrono::milliseconds delay)
    {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(from, buffer, sizeof buffer);
            if (got > 0) {
                held.push_back({ now + delay, std::vector<char>(buffer, buffer + got), 0 });
                heldBytes += std::size_t(got);
                // Checked after the piece is queued, so the total can overshoot by almost one
                // buffer: 4194303 held plus 65536 read makes 4259839.
                if (heldBytes >= MostHeldBytes)
                    return Step::Fine;
                continue;
            }
            if (got == 0) {
                // The end is only noted here; write() passes it on after the last held byte, so it
                // cannot overtake data.
                ended = true;
                return Step::Fine;
            }
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? Step::Fine : Step::Failed;
        }
    }

    // Passes on what is due, but never more than `upTo` bytes in all (0: no
    // limit), so that a reset can come in the middle of a reply.
    Step write(int to, Clock::time_point now, std::int64_t upTo = 0)
    {
        while (!held.empty() && held.front().due <= now && (upTo == 0 || passed < upTo)) {
            Piece &piece = held.front();
            // With upTo 1000, passed 600 and 700 bytes left in the piece, at most 400 go out; once
            // passed is 1000 the loop stops with 300 still held.
            std::size_t size = piece.bytes.size() - piece.sent;
            if (upTo > 0)
                size = std::min(size, std::size_t(upTo - passed));
            const ssize_t put = ::send(to, piece.bytes.data() + piece.sent, size, MSG_NOSIGNAL);
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                // A full socket is no failure: the rest stays queued and run() asks poll() for
                // POLLOUT.
                return errno == EAGAIN || errno == EWOULDBLOCK ? Step::Fine : Step::Failed;
            }
            piece.sent += std::size_t(put);
            heldBytes -= std::size_t(put);
            passed += put;
            if (piece.sent == piece.bytes.size())
                held.pop_front();
        }
        if (ended && held.empty() && !shutDown) {
            ::shutdown(to, SHUT_WR);
            shutDown = true;
        }
        return Step::Fine;
    }

    bool wantsToRead() const { return !ended && heldBytes < MostHeldBytes; }
    // Asking for POLLOUT without due bytes would make poll() return at once for a writable socket,
    // again and again.
    bool hasDueBytes(Clock::time_point now) const { return !held.empty() && held.front().due <= now; }
};

} // namespace

// Owns both descriptors but has no destructor, so reset() or close() must run before an entry is
// dropped from the list.
struct LatencyProxy::Connection
{
    int client = -1;
    int target = -1;
    Direction up; // client to target
    Direction down; // target to client
    bool finished = false;

    void reset()
    {
        closeWithReset(client);
        closeWithReset(target);
        client = target = -1;
        finished = true;
    }
    void close()
    {
        ::close(client);
        ::close(target);
        client = target = -1;
        finished = true;
    }
};

LatencyProxy::LatencyProxy(int targetPort, std::chrono::milliseconds delayEachWay)
    : m_targetPort(targetPort)
    , m_delay(delayEachWay)
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (m_listenFd < 0 || m_wakeFd < 0
        || ::bind(m_listenFd, reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::listen(m_listenFd, 512) != 0
        || ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        // errno is copied before the close() calls can change it; the descriptors are closed here
        // because a constructor that throws gets no destructor call.
        const std::string why = std::to_string(errno);
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
        throw std::runtime_error("the latency proxy cannot listen on 127.0.0.1 (errno " + why + ")");
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
}

LatencyProxy::~LatencyProxy()
{
    // The flag is set before the wake-up so that the woken thread sees it, and the join comes
    // before the closes because the thread still uses the descriptors.
    m_stopping.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    m_thread.join();
    ::close(m_listenFd);
    ::close(m_wakeFd);
}

void LatencyProxy::run()
{
    // A list keeps its elements in place, so the pointers in polledConnections stay valid while
    // newly accepted connections are appended.
    std::list<Connection> connections;
    std::vector<pollfd> polled;
    std::vector<Connection *> polledConnections;
    while (!m_stopping.load()) {
        Clock::time_point now = Clock::now();
        // The next piece to come due decides how long to sleep; a tenth of a
        // second at most, so that a stop is seen at once even if a wake-up
        // were lost.
        Clock::time_point wakeAt = now + std::chrono::milliseconds(100);
        // Slots 0 and 1 are fixed; connection i then has its client at 2 + 2i and its target at 3
        // + 2i, so connection 1 uses 4 and 5.
        polled.assign({ { m_wakeFd, POLLIN, 0 }, { m_listenFd, POLLIN, 0 } });
        polledConnections.clear();
        for (Connection &connection : connections) {
            for (const Direction *direction : { &connection.up, &connection.down }) {
                // A piece already due is left out: it waits for POLLOUT, and counting it would cut
                // the sleep to nothing.
                if (!direction->held.empty() && direction->held.front().due > now)
                    wakeAt = std::min(wakeAt, direction->held.front().due);
            }
            const auto events = [&](const Direction &reading, const Direction &writing) {
                return short((reading.wantsToRead() ? POLLIN : 0) | (writing.hasDueBytes(now) ? POLLOUT : 0));
            };
            polled.push_back({ connection.client, events(connection.up, connection.down), 0 });
            polled.push_back({ connection.target, events(connection.down, connection.up), 0 });
            polledConnections.push_back(&connection);
        }
        // Rounded up, because 0.4 ms cut to 0 would make poll() return at once until the piece is
        // due.
        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
        if (::poll(polled.data(), polled.size(), int(std::max<long long>(waitMs, 0))) < 0 && errno != EINTR)
            break;
        if (polled[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wakeFd, &count, sizeof count);
        }
        if (polled[1].revents & POLLIN) {
            for (;;) {
                const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client < 0)
                    break;
                m_accepted.fetch_add(1);
                // Left blocking so that connect() gives its final result here; non-blocking mode
                // follows once it has succeeded.
                const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in address = loopback(m_targetPort);
                // A connection on loopback is made or refused at once.
                if (target < 0
                    || ::connect(target, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
                    if (target >= 0)
                        ::close(target);
                    closeWithReset(client);
                    continue;
                }
                setNonBlocking(target);
                const int noDelay = 1;
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
                ::setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
                Connection &connection = connections.emplace_back();
                connection.client = client;
                connection.target = target;
            }
        }
        // Taken again after the sleep, or pieces that came due meanwhile would not count as due.
        now = Clock::now();
        for (std::size_t i = 0; i < polledConnections.size(); ++i) {
            Connection &connection = *polledConnections[i];
            const short clientEvents = polled[2 + 2 * i].revents;
            const short targetEvents = polled[3 + 2 * i].revents;
            const short readable = POLLIN | POLLHUP | POLLERR;
            bool failed = false;
            if ((clientEvents & readable) && connection.up.wantsToRead())
                failed |= connection.up.read(connection.client, now, m_delay) == Direction::Step::Failed;
            if ((targetEvents & readable) && connection.down.wantsToRead())
                failed |= connection.down.read(connection.target, now, m_delay) == Direction::Step::Failed;
            // Loaded once so that the write limit and the check below agree even if a test changes
            // it in between.
            const std::int64_t resetAfter = m_resetAfter.load();
            if (!failed) {
                failed |= connection.up.write(connection.target, now) == Direction::Step::Failed;
                failed
                    |= connection.down.write(connection.client, now, resetAfter) == Direction::Step::Failed;
            }
            if (!failed && resetAfter > 0 && connection.down.passed >= resetAfter) {
                // Counted before the sockets close, so a client that sees the reset finds it in
                // resets().
                m_resets.fetch_add(1);
                failed = true;
            }
            // A reset at one end is passed on to the other as a reset.
            if (failed)
                connection.reset();
            else if (connection.up.shutDown && connection.down.shutDown)
                connection.close();
        }
        connections.remove_if([](const Connection &connection) { return connection.finished; });
    }
    for (Connection &connection : connections)
        connection.close();
}

} // namespace vessaro::test
