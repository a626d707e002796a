#include "api/visits.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <malloc.h>

namespace vessaro::server {

VisitCounter::VisitCounter(Store &store, std::function<void(const std::string &)> on_failure)
    : m_store(store)
    , m_onFailure(std::move(on_failure))
    , m_thread([this] { run(); })
{
}

VisitCounter::~VisitCounter()
{
    stop();
}

void VisitCounter::count(std::string_view code)
{
    const std::int64_t now = std::int64_t(std::time(nullptr));
    std::lock_guard lock(m_mutex);
    auto it = m_pending.find(std::string(code));
    if (it == m_pending.end())
        it = m_pending.emplace(std::string(code), VisitDelta { std::string(code), 0, 0 }).first;
    ++it->second.count;
    it->second.last_visit = now;
}

VisitDelta VisitCounter::pending(std::string_view code) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_pending.find(std::string(code));
    return it == m_pending.end() ? VisitDelta { std::string(code), 0, 0 } : it->second;
}

bool VisitCounter::flush()
{
    std::lock_guard flushLock(m_flushMutex);
    std::unordered_map<std::string, VisitDelta> taken;
    {
        std::lock_guard lock(m_mutex);
        taken.swap(m_pending);
    }
    if (taken.empty())
        return true;
    std::vector<VisitDelta> batch;
    batch.reserve(taken.size());
    for (auto &[code, delta] : taken)
        batch.push_back(delta);
    std::string failure;
    try {
        m_store.addVisits(batch);
        std::lock_guard lock(m_mutex);
        ++m_flushes;
        return true;
    } catch (const std::exception &e) {
        failure = e.what();
    } catch (...) {
        failure = "a failure that says nothing of itself";
    }
    if (m_onFailure)
        m_onFailure(failure);
    {
        // Put them back, merged with what was counted meanwhile.
        std::lock_guard lock(m_mutex);
        for (auto &[code, delta] : taken) {
            auto &slot = m_pending[code];
            slot.code = code;
            slot.count += delta.count;
            slot.last_visit = std::max(slot.last_visit, delta.last_visit);
        }
        return false;
    }
}

bool VisitCounter::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_wake.notify_one();
    }
    if (m_thread.joinable())
        m_thread.join();
    return flush();
}

std::uint64_t VisitCounter::flushes() const
{
    std::lock_guard lock(m_mutex);
    return m_flushes;
}

void VisitCounter::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_stopping; });
        if (m_stopping)
            break;
        lock.unlock();
        flush();
        // A busy second's batch is freed now: give its pages back rather than
        // keep the peak resident.
        ::malloc_trim(0);
        lock.lock();
    }
}

} // namespace vessaro::server
