#pragma once

// Visits are counted in memory and written in batches by a background thread
// at most once a second, so a redirect never waits for a write.

#include "store/store.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vessaro::server {

class VisitCounter
{
public:
    // on_failure hears of each failed write (the store's message), on the
    // counter's thread.
    VisitCounter(Store &store, std::function<void(const std::string &)> on_failure);
    ~VisitCounter();
    VisitCounter(const VisitCounter &) = delete;
    VisitCounter &operator=(const VisitCounter &) = delete;

    void count(std::string_view code);
    // Visits counted and not yet written, for reports that must include them.
    VisitDelta pending(std::string_view code) const;
    // Writes what is pending now; on a store failure keeps it for the next try.
    // False when the write failed.
    bool flush();
    // Stops the background thread and writes what is left.
    bool stop();

    std::uint64_t flushes() const;

private:
    void run();

    Store &m_store;
    std::function<void(const std::string &)> m_onFailure;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, VisitDelta> m_pending;
    std::mutex m_flushMutex; // one flush at a time
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::uint64_t m_flushes = 0;
    std::thread m_thread;
};

} // namespace vessaro::server
