#include "api/access_log.h"

#include "api/background.h"

#include <chrono>
#include <vector>

namespace vessaro::server {

namespace {

constexpr std::size_t kBlock = 32 * 1024;

} // namespace

AccessLog::AccessLog(std::FILE *out)
    : m_out(out)
    , m_buffers([] { return std::make_unique<Buffer>(); })
{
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
    if (buffer.text.size() >= kBlock)
        writeOut(buffer);
}

// The buffer's mutex is held.
void AccessLog::writeOut(Buffer &buffer)
{
    if (buffer.text.empty())
        return;
    {
        std::lock_guard lock(m_outMutex);
        std::fwrite(buffer.text.data(), 1, buffer.text.size(), m_out);
        std::fflush(m_out);
    }
    buffer.text.clear();
}

void AccessLog::flush()
{
    if (!m_out)
        return;
    for (Buffer *buffer : m_buffers.all()) {
        std::lock_guard lock(buffer->mutex);
        writeOut(*buffer);
    }
}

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
    yieldToNetworkThreads();
    std::unique_lock lock(m_stopMutex);
    while (!m_stopping) {
        m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_stopping; });
        lock.unlock();
        flush();
        lock.lock();
    }
}

} // namespace vessaro::server
