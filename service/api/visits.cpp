#include "api/visits.h"

#include "api/packed_code.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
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

void VisitCounter::Table::add(std::uint64_t code, std::int64_t count, std::int64_t last_visit)
{
    if ((m_used + 1) * 4 > m_slots.size() * 3)
        grow();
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

namespace {

constexpr std::size_t kLongestName = 64;

} // namespace

void VisitCounter::addName(Names &names, std::string_view code, std::int64_t count, std::int64_t last_visit)
{
    auto it = names.find(code);
    if (it == names.end())
        it = names.emplace(std::string(code), Table::Slot {}).first;
    it->second.count
        = std::uint32_t(std::min<std::int64_t>(std::int64_t(it->second.count) + count, UINT32_MAX));
    it->second.last_visit
        = std::uint32_t(std::clamp<std::int64_t>(last_visit, it->second.last_visit, UINT32_MAX));
}

void VisitCounter::count(std::string_view code)
{
    std::lock_guard lock(m_mutex);
    countLocked(code);
}

void VisitCounter::countLocked(std::string_view code)
{
    if (code.empty() || code.size() > kLongestName)
        return;
    const std::int64_t now = std::int64_t(std::time(nullptr));
    if (const std::uint64_t packed = packedCode(code))
        m_pending.add(packed, 1, now);
    else
        addName(m_pendingNames, code, 1, now);
}

VisitDelta VisitCounter::pending(std::string_view code) const
{
    const std::uint64_t packed = packedCode(code);
    std::lock_guard lock(m_mutex);
    if (packed == 0) {
        const auto it = m_pendingNames.find(code);
        return it != m_pendingNames.end()
            ? VisitDelta { std::string(code), it->second.count, it->second.last_visit }
            : VisitDelta { std::string(code), 0, 0 };
    }
    const Table::Slot *slot = m_pending.find(packed);
    return slot ? VisitDelta { std::string(code), slot->count, slot->last_visit }
                : VisitDelta { std::string(code), 0, 0 };
}

std::int64_t VisitCounter::unwrittenLocked(std::string_view code) const
{
    const std::uint64_t packed = packedCode(code);
    std::int64_t visits = 0;
    if (packed != 0) {
        if (const Table::Slot *slot = m_pending.find(packed))
            visits += slot->count;
        if (m_writing) {
            if (const Table::Slot *slot = m_taken.find(packed))
                visits += slot->count;
        }
        return visits;
    }
    if (const auto it = m_pendingNames.find(code); it != m_pendingNames.end())
        visits += it->second.count;
    if (const auto it = m_takenNames.find(code); m_writing && it != m_takenNames.end())
        visits += it->second.count;
    return visits;
}

bool VisitCounter::endedLocked(std::string_view code, const Limit &limit, std::int64_t now) const
{
    if (limit.expires && *limit.expires <= now)
        return true;
    return limit.max_visits && limit.stored + unwrittenLocked(code) >= *limit.max_visits;
}

VisitCounter::Admitted VisitCounter::countWithin(std::string_view code, std::int64_t now)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_limits.find(code);
    if (it == m_limits.end())
        return {};
    if (endedLocked(code, it->second, now))
        return { Admission::Ended, {} };
    countLocked(code);
    return { Admission::Counted, it->second.long_url };
}

std::uint64_t VisitCounter::writesMark() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

VisitCounter::Admission VisitCounter::admit(
    std::string_view code, const EndingLink &link, std::int64_t now, std::uint64_t mark, bool last_try)
{
    std::lock_guard lock(m_mutex);
    Limit limit { link.long_url, link.expires, link.max_visits, link.visits };
    // Exact when no write began or ended since the mark: the store held none
    // of the visits unwritten here. Otherwise what was read may or may not
    // hold a write's visits: read again; on the last try the write's visits
    // are counted as not in the store, for this visit only.
    const bool exact = mark == m_writes && mark % 2 == 0;
    if (!exact && !last_try)
        return Admission::Unknown;
    const bool ended = endedLocked(code, limit, now);
    if (exact)
        m_limits.insert_or_assign(std::string(code), std::move(limit));
    if (ended)
        return Admission::Ended;
    countLocked(code);
    return Admission::Counted;
}

void VisitCounter::forgetLimits()
{
    std::lock_guard lock(m_mutex);
    m_limits.clear();
}

bool VisitCounter::flush()
{
    std::lock_guard flushLock(m_flushMutex);
    {
        std::lock_guard lock(m_mutex);
        // What other instances wrote meanwhile is read again at the next visit.
        m_limits.clear();
        if (m_pending.size() == 0 && m_pendingNames.empty())
            return true;
        std::swap(m_taken, m_pending);
        std::swap(m_takenNames, m_pendingNames);
        m_writing = true;
        ++m_writes;
    }
    std::vector<VisitDelta> batch;
    batch.reserve(m_taken.size() + m_takenNames.size());
    for (const Table::Slot &slot : m_taken.slots()) {
        if (slot.code != 0)
            batch.push_back({ unpackedCode(slot.code), slot.count, slot.last_visit });
    }
    for (const auto &[code, slot] : m_takenNames)
        batch.push_back({ code, slot.count, slot.last_visit });
    std::string failure;
    try {
        m_store.addVisits(batch);
        std::lock_guard lock(m_mutex);
        m_taken.clear();
        m_takenNames.clear();
        m_writing = false;
        ++m_writes;
        // The figures read before the write do not hold what it added.
        m_limits.clear();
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
        for (const Table::Slot &slot : m_taken.slots()) {
            if (slot.code != 0)
                m_pending.add(slot.code, slot.count, slot.last_visit);
        }
        for (const auto &[code, slot] : m_takenNames)
            addName(m_pendingNames, code, slot.count, slot.last_visit);
        m_taken.clear();
        m_takenNames.clear();
        m_writing = false;
        ++m_writes;
    }
    return false;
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
