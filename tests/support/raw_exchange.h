#pragma once

// Raw bytes to a server on 127.0.0.1, and everything it sends back until it
// closes the connection or a deadline passes: for what a parsing client would
// hide (a second reply, a connection left open).

#include <chrono>
#include <string>

namespace vessaro::test {

struct Exchange
{
    std::string received;
    bool closed = false; // the server closed before the deadline
};

Exchange exchange(unsigned short port, const std::string &bytes,
    std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

// A connected socket to 127.0.0.1:port that sends nothing, or -1.
int connectIdle(unsigned short port);

} // namespace vessaro::test
