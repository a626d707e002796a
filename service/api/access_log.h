#pragma once

// The access log, one line per request, kept in a buffer per network thread
// and written in blocks: a write per request would cost a system call each.
// A line is at most about a second behind: a background thread writes what
// every buffer holds once a second; flush() writes everything now (the
// service calls it on stopping, so SIGTERM loses no line).

#include "util/per_thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vessaro::server {

// One request as its line in the access log tells it.
struct AccessLogEntry
{
    std::string_view client;
    std::string_view method; // "-" when the request was not read
    std::string_view route;
    // The path only: the query carries the key. Paths passed the origin-form
    // check, so they hold no spaces or quotes.
    std::string_view path;
    unsigned status = 0;
    int error = 0; // the API's error number; 0: none
    std::size_t bytes = 0; // of the body sent
    std::chrono::nanoseconds elapsed {};
};

class AccessLog
{
public:
    // out: nullptr for no log; it stays open after this.
    explicit AccessLog(std::FILE *out);
    ~AccessLog();
    AccessLog(const AccessLog &) = delete;
    AccessLog &operator=(const AccessLog &) = delete;

    bool enabled() const { return m_out != nullptr; }
    // A whole line, with its line end.
    void write(std::string_view line);
    // The entry's line, stamped with the time now.
    void write(const AccessLogEntry &entry);
    void flush();
    // Writes what is left and stops the background thread.
    void stop();

private:
    struct Buffer
    {
        std::mutex mutex;
        std::string text;
    };
    void writeOut(Buffer &buffer);
    void run();

    std::FILE *m_out;
    // One buffer per network thread: a network thread serves one service.
    PerThread<Buffer> m_buffers;
    std::mutex m_outMutex;
    std::mutex m_stopMutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace vessaro::server
