#pragma once

// The kinds of reply the loopback service gives a line, each with what the
// conversion engine makes of it. The engine's, the command-line converter's
// and the window's tests all run this one table; the converter's and the
// window's expectations follow from the engine's outcome by one rule each,
// written in their tests.

#include "test_http_server.h"

#include <QString>

#include <chrono>
#include <functional>
#include <vector>

namespace vessaro::test {

// The stall time-out the kinds that end by it assume: a test that runs them
// sets its client's to this (the converter's is the build's own, 30 s, so its
// test leaves those kinds out).
inline constexpr std::chrono::seconds kReplyKindStall { 2 };

struct ReplyKind
{
    const char *name;
    // The reply to the line, by how often that line has been asked (from 1).
    std::function<TestHttpServer::Reply(int line, int attempt)> reply;

    // What the engine makes of it. Either the conversion goes on: the line
    // gets its short URL ("%1" stands for the line's number), or none and a
    // reason; or an error ends the conversion at this line.
    QString shortUrl;
    QString reason;
    int error = 0; // 0: the conversion goes on
    QString errorHas; // the error's description holds this: the service's own words, or the stall
    int asked = 1; // how often the line is asked
    std::vector<int> waits; // the seconds announced before each new try
    bool endsByStall = false; // needs a stall time-out of kReplyKindStall

    QString shortUrlOf(int line) const { return shortUrl.isEmpty() ? shortUrl : shortUrl.arg(line); }
};

const std::vector<ReplyKind> &replyKinds();

// A mix of kinds by line number for a long list run one line at a time and
// in parallel: a 404 every 7th line, an empty JSON object every 11th, a 500
// without a body every 13th, a 429 on the first try of lines 100 and 600, and
// a short URL for the rest; small delays shuffle the order replies come back in.
TestHttpServer::Reply mixedReply(int line, int attempt);

// A short URL for every line but `line`, whose reply a reset cuts off in the
// middle of its body: the failure that ends a long list part way.
std::function<TestHttpServer::Reply(int line, int attempt)> resetMidBodyAt(int line);

} // namespace vessaro::test
