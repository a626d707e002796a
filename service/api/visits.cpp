/*
 * Counts visits to short codes in a hash table and hands them to the store in batches from one
 * background thread. Visits go into the pending table under the mutex; a flush swaps that table
 * with the emptied one of the last batch, so counting goes on while the store writes. A batch that
 * fails is merged back into the pending table. Stopping joins the thread before a last flush,
 * which writes what the thread left.
 */
#include "api/visits.h"

#include "api/packed_code.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <malloc.h>

namespace vessaro::server {

// m_thread is declared last, so everything run() uses exists before the thread starts.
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

void VisitCounter::Table::add(std::uint64_t code, std::int64_t count, std::int64_t last_visit)
{
    // At most three quarters full, so a probe for a code that is not there ends at an empty slot.
    // 64 slots hold 48 codes; the 49th (49 * 4 > 64 * 3) doubles them first.
    if ((m_used + 1) * 4 > m_slots.size() * 3)
        grow();
    // Masking wraps the probe only because the size is a power of two: 64, then doubled.
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = homeSlot(code, mask);
    while (m_slots[i].code != 0 && m_slots[i].code != code)
        i = (i + 1) & mask;
    Slot &slot = m_slots[i];
    if (slot.code == 0) {
        slot.code = code;
        ++m_used;
    }
    slot.count = std::uint32_t(std::min<std::int64_t>(std::int64_t(slot.count) + count, UINT32_MAX));
    // A batch put back after a failed write may be older than what is here: the later time stays.
    slot.last_visit = std::uint32_t(std::clamp<std::int64_t>(last_visit, slot.last_visit, UINT32_MAX));
}

const VisitCounter::Table::Slot *VisitCounter::Table::find(std::uint64_t code) const
{
    if (m_slots.empty())
        return nullptr;
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = homeSlot(code, mask);; i = (i + 1) & mask) {
        if (m_slots[i].code == code)
            return &m_slots[i];
        if (m_slots[i].code == 0)
            return nullptr;
    }
}

void VisitCounter::Table::clear()
{
    m_peak = std::max(m_peak, m_used);
    // Kept for the next second unless it is far larger than the busiest
    // second since it last shrank.
    if (m_slots.size() > 64 && m_peak * 8 < m_slots.size()) {
        // 1024 slots are freed when the peak was 127 codes or fewer; the next add starts again at
        // 64.
        std::vector<Slot>().swap(m_slots);
        m_peak = 0;
    } else {
        std::fill(m_slots.begin(), m_slots.end(), Slot {});
    }
    m_used = 0;
}

void VisitCounter::Table::grow()
{
    std::vector<Slot> old;
    old.swap(m_slots);
    m_slots.resize(std::max<std::size_t>(64, old.size() * 2));
    m_used = 0;
    for (const Slot &slot : old) {
        if (slot.code != 0)
            add(slot.code, slot.count, slot.last_visit);
    }
}

void VisitCounter::count(std::string_view code)
{
    const std::uint64_t packed = packedCode(code);
    if (packed == 0)
        return;
    const std::int64_t now = std::int64_t(std::time(nullptr));
    std::lock_guard lock(m_mutex);
    m_pending.add(packed, 1, now);
}

VisitDelta VisitCounter::pending(std::string_view code) const
{
    const std::uint64_t packed = packedCode(code);
    std::lock_guard lock(m_mutex);
    const Table::Slot *slot = packed ? m_pending.find(packed) : nullptr;
    return slot ? VisitDelta { std::string(code), slot->count, slot->last_visit }
                : VisitDelta { std::string(code), 0, 0 };
}

bool VisitCounter::flush()
{
    // Locked before m_mutex and held through the write, so no other flush can swap m_taken
    // meanwhile.
    std::lock_guard flushLock(m_flushMutex);
    {
        std::lock_guard lock(m_mutex);
        std::swap(m_taken, m_pending);
    }
    if (m_taken.size() == 0)
        return true;
    std::vector<VisitDelta> batch;
    batch.reserve(m_taken.size());
    for (const Table::Slot &slot : m_taken.slots()) {
        if (slot.code != 0)
            batch.push_back({ unpackedCode(slot.code), slot.count, slot.last_visit });
    }
    std::string failure;
    try {
        m_store.addVisits(batch);
        m_taken.clear();
        std::lock_guard lock(m_mutex);
        ++m_flushes;
        return true;
    } catch (const std::exception &e) {
        failure = e.what();
    } catch (...) {
        failure = "a failure that says nothing of itself";
    }
    // m_mutex is free here, so the callback may count visits; it must not call flush(), whose
    // mutex is held.
    if (m_onFailure)
        m_onFailure(failure);
    {
        // Put them back, merged with what was counted meanwhile.
        std::lock_guard lock(m_mutex);
        for (const Table::Slot &slot : m_taken.slots()) {
            if (slot.code != 0)
                m_pending.add(slot.code, slot.count, slot.last_visit);
        }
    }
    m_taken.clear();
    return false;
}

bool VisitCounter::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_wake.notify_one();
    }
    // A second call, as by the destructor after stop(), has no thread to join.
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
        // flush() locks m_mutex itself.
        lock.unlock();
        flush();
        // A busy second's batch is freed now: give its pages back rather than
        // keep the peak resident.
        ::malloc_trim(0);
        lock.lock();
    }
}

} // namespace vessaro::server
