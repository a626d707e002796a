#pragma once

// Ports of 127.0.0.1 that the system chose and that stay taken for as long as
// their object lives: none is picked, released and bound again later, when
// another program may have taken it meanwhile.

namespace vessaro::test {

// A listening socket, for a server that takes it over (nginx); its port is
// known before the server starts.
class LoopbackListener
{
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(LoopbackListener &&other) noexcept;
    LoopbackListener &operator=(LoopbackListener &&) = delete;
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;

    int fd() const { return m_fd; }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A port where nobody listens: bound but not listening, so a connection to it
// is refused for as long as the object lives, and no one else can bind it.
class RefusingPort
{
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;

    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace vessaro::test
