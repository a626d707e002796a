#pragma once

// Visits are counted in memory and written in batches by a background thread
// at most once a second, so a redirect never waits for a write.

#include "store/store.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

    // Codes are seven characters; anything longer is not a code and not counted.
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
    // Visits per code since the last flush: one flat table, reused from one
    // flush to the next, so counting a visit allocates nothing.
    class Table
    {
    public:
        // Sixteen bytes: a busy second has tens of thousands of codes, and
        // the table is there twice.
        struct Slot
        {
            std::uint64_t code = 0; // packed; 0: empty
            std::uint32_t count = 0; // stops at its largest value
            std::uint32_t last_visit = 0; // Unix seconds, good until 2106
        };
        void add(std::uint64_t code, std::int64_t count, std::int64_t last_visit);
        const Slot *find(std::uint64_t code) const;
        // Empties it; a table grown by one busy second does not stay that large.
        void clear();
        std::size_t size() const { return m_used; }
        const std::vector<Slot> &slots() const { return m_slots; }

    private:
        void grow();
        std::vector<Slot> m_slots;
        std::size_t m_used = 0;
        std::size_t m_peak = 0; // most codes since the last clear
    };

    void run();

    Store &m_store;
    std::function<void(const std::string &)> m_onFailure;
    mutable std::mutex m_mutex;
    Table m_pending;
    std::mutex m_flushMutex; // one flush at a time
    Table m_taken; // the table being written; only under m_flushMutex
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::uint64_t m_flushes = 0;
    std::thread m_thread;
};

} // namespace vessaro::server
