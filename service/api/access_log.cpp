/*
 * Turns requests into log lines and gathers them in a buffer per thread, which goes to the file
 * when it fills, once a second, or on stop. An entry is formatted on the stack, then appended to
 * the calling thread's buffer. The thread begun by the constructor calls flush until stop ends it.
 * Locks are taken in one order, a buffer's mutex and then m_outMutex, and a change must keep it or
 * writers can deadlock. With a null file no thread starts and nothing is written.
 */
#include "api/access_log.h"

#include "api/background.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

namespace vessaro::server {

namespace {

constexpr std::size_t kBlock = 32 * 1024;

// One access-log line, built in place: the log is written for every request,
// and printf's parsing of its format was a tenth of a cached redirect's own work.
class LineBuilder
{
public:
    // What does not fit is cut off, so a line holds at most 767 characters.
    void text(std::string_view s)
    {
        const std::size_t n = std::min(s.size(), sizeof m_line - 1 - m_size);
        std::memcpy(m_line + m_size, s.data(), n);
        m_size += n;
    }
    // Pads with zeros on the left: 7 with three digits gives "007".
    void number(std::uint64_t v, int min_digits = 1)
    {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
        for (int pad = min_digits - int(end - digits); pad > 0; --pad)
            text("0");
        text(std::string_view(digits, std::size_t(end - digits)));
    }
    std::string_view line() const { return { m_line, m_size }; }

private:
    char m_line[768];
    std::size_t m_size = 0;
};

} // namespace

AccessLog::AccessLog(std::FILE *out)
    : m_out(out)
    , m_buffers([] { return std::make_unique<Buffer>(); })
{
    // Started in the body, when the buffers, mutexes and condition that run uses have been built.
    if (m_out)
        m_thread = std::thread([this] { run(); });
}

AccessLog::~AccessLog()
{
    stop();
}

void AccessLog::write(std::string_view line)
{
    if (!m_out)
        return;
    Buffer &buffer = m_buffers.local();
    std::lock_guard lock(buffer.mutex);
    buffer.text.append(line);
    // The thread that fills its buffer writes it out itself, still holding that buffer's lock.
    if (buffer.text.size() >= kBlock)
        writeOut(buffer);
}

void AccessLog::write(const AccessLogEntry &entry)
{
    if (!m_out)
        return;
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Milliseconds to three places, rounded to the microsecond.
    const std::uint64_t micros = std::uint64_t(std::max<std::int64_t>(entry.elapsed.count(), 0) + 500) / 1000;
    // The date changes once a second: formatted once a second per thread.
    thread_local std::int64_t second = -1;
    thread_local char date[24];
    if (ms / 1000 != second) {
        second = ms / 1000;
        const std::time_t t = std::time_t(second);
        std::tm tm {};
        gmtime_r(&t, &tm);
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    }
    // The cut leaves room in the fixed line for the fields after the path.
    const bool longPath = entry.path.size() > 200;
    LineBuilder b;
    b.text("time=");
    b.text(date);
    b.text(".");
    b.number(std::uint64_t(ms % 1000), 3);
    b.text("Z client=");
    b.text(entry.client);
    b.text(" method=");
    b.text(entry.method);
    b.text(" route=");
    b.text(entry.route);
    b.text(" path=");
    b.text(entry.path.substr(0, longPath ? 200 : entry.path.size()));
    b.text(longPath ? "..." : "");
    b.text(" status=");
    b.number(entry.status);
    b.text(" error=");
    if (entry.error < 0)
        b.text("-");
    // The sign is written apart because number takes unsigned values. Widening before the negation
    // keeps the lowest int from overflowing.
    b.number(std::uint64_t(entry.error < 0 ? -std::int64_t(entry.error) : entry.error));
    b.text(" bytes=");
    b.number(entry.bytes);
    b.text(" ms=");
    // 1234567 ns was rounded to 1235 microseconds, which prints as "1.235".
    b.number(micros / 1000);
    b.text(".");
    b.number(micros % 1000, 3);
    b.text("\n");
    write(b.line());
}

// The buffer's mutex is held.
void AccessLog::writeOut(Buffer &buffer)
{
    if (buffer.text.empty())
        return;
    {
        // Threads share the file, so one block is written and flushed before the next begins.
        std::lock_guard lock(m_outMutex);
        std::fwrite(buffer.text.data(), 1, buffer.text.size(), m_out);
        std::fflush(m_out);
    }
    buffer.text.clear();
}

// Locks one buffer at a time, so other threads can go on logging. Lines of different threads may
// therefore reach the file out of time order.
void AccessLog::flush()
{
    if (!m_out)
        return;
    for (Buffer *buffer : m_buffers.all()) {
        std::lock_guard lock(buffer->mutex);
        writeOut(*buffer);
    }
}

// May be called again, as the destructor does: the thread is joined only once. The last flush
// comes after the join and takes what was added since the thread's own.
void AccessLog::stop()
{
    {
        std::lock_guard lock(m_stopMutex);
        m_stopping = true;
        m_wake.notify_one();
    }
    if (m_thread.joinable())
        m_thread.join();
    flush();
}

void AccessLog::run()
{
    // Lowers the priority of the calling thread, so it has to be called from here and not from the
    // constructor.
    yieldToNetworkThreads();
    std::unique_lock lock(m_stopMutex);
    while (!m_stopping) {
        m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_stopping; });
        // Released while writing, so that stop can set its flag without waiting for the file.
        lock.unlock();
        flush();
        lock.lock();
    }
}

} // namespace vessaro::server
