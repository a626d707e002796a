/*
 * Counts visits in memory and writes them to the store from a thread of its own, about once a
 * second. Counting adds to the pending tables and to the list of raw visits under m_mutex; flush()
 * swaps these for empty ones, sorts out robots and sources without that lock, and hands the store
 * one batch. A failed batch is merged back and tried again. Links with an end are checked against
 * what the store held plus what is unwritten here. m_flushMutex is taken before m_mutex, and
 * m_writes changes as a write begins and ends, so a stale read can be told.
 */
#include "api/visits.h"

#include "api/packed_code.h"
#include "api/visit_sources.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <malloc.h>

namespace vessaro::server {

// The thread may enter run() at once, so the members it uses must be declared before m_thread: the
// declaration decides the order, not this list.
VisitCounter::VisitCounter(
    Store &store, std::function<void(const std::string &)> on_failure, VisitSourceOptions sources)
    : m_store(store)
    , m_onFailure(std::move(on_failure))
    , m_sources(std::move(sources))
    , m_thread([this] { run(); })
{
}

// Without an earlier stop() the last write happens here, so the store must still be usable. Its
// result is dropped; a failure shows through m_onFailure alone.
VisitCounter::~VisitCounter()
{
    stop();
}

// Open addressing with linear probing. Code 0 marks a free slot and must not be passed in; codes
// without a packed form go to the names instead.
void VisitCounter::Table::add(std::uint64_t code, std::int64_t count, std::int64_t last_visit)
{
    // Grows before the table is more than three quarters full: of 64 slots 48 are used, and the
    // next add finds 49 * 4 = 196 > 192. An empty table grows here too, 4 > 0. The free slots left
    // are what ends the probing in add() and find().
    if ((m_used + 1) * 4 > m_slots.size() * 3)
        grow();
    // Works as a mask because the size is a power of two: 64, then doubled.
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = homeSlot(code, mask);
    while (m_slots[i].code != 0 && m_slots[i].code != code)
        i = (i + 1) & mask;
    Slot &slot = m_slots[i];
    if (slot.code == 0) {
        slot.code = code;
        ++m_used;
    }
    // Stays at the largest 32-bit value rather than wrap to a small count.
    slot.count = std::uint32_t(std::min<std::int64_t>(std::int64_t(slot.count) + count, UINT32_MAX));
    // The time never goes back, so counts put back after a failed write do not hide a later visit.
    slot.last_visit = std::uint32_t(std::clamp<std::int64_t>(last_visit, slot.last_visit, UINT32_MAX));
}

// Code 0 would match a free slot, so callers must rule it out first. The pointer holds only until
// the table next changes, which means under the caller's lock.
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

// Slots move through add(), as their place depends on the size. m_used starts again from 0 because
// add() counts them anew; it cannot call back here, since the old entries fill at most three
// eighths of the doubled table.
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

// Longer codes are not counted at all. The length must also fit the 8 bits Seen keeps for it.
constexpr std::size_t kLongestName = 64;

// Bounds of what a visit hands over: a Referer's host comes first in it, and
// a User-Agent's marks of a robot within its first few hundred bytes.
constexpr std::size_t kRefererKept = 512;
constexpr std::size_t kAgentKept = 256;
// An IPv6 address in text takes at most 45 characters. This bound, like the longest name, must fit
// in 8 bits.
constexpr std::size_t kClientKept = 64;
// A second's text: past it (a flood) visits are still counted, as people
// whose source is not known.
constexpr std::size_t kMostSeenText = std::size_t(64) << 20;

// is_transparent lets a map be searched with a string_view, without building a std::string for the
// lookup.
struct TextHash
{
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

std::string_view firstPart(std::string_view text, std::size_t most)
{
    return text.substr(0, std::min(text.size(), most));
}

} // namespace

// The same capped sum and latest time as Table::add, for codes that do not pack. A std::string is
// made only for a code not yet there.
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

void VisitCounter::count(std::string_view code, const VisitSeen &seen)
{
    std::lock_guard lock(m_mutex);
    countLocked(code, seen);
}

// The caller holds m_mutex, which is not recursive. With robot set the visit stays out of the
// counts and so uses up none of a link's max_visits, but it is still kept below for the robots'
// figures.
void VisitCounter::countLocked(std::string_view code, const VisitSeen &seen, bool robot)
{
    if (code.empty() || code.size() > kLongestName)
        return;
    const std::int64_t now = std::int64_t(std::time(nullptr));
    const std::uint64_t packed = packedCode(code);
    if (!robot) {
        if (packed)
            m_pending.add(packed, 1, now);
        else
            addName(m_pendingNames, code, 1, now);
    }
    const std::string_view referer = firstPart(seen.referer, kRefererKept);
    const std::string_view agent = firstPart(seen.user_agent, kAgentKept);
    // The address only for its country: without a database it is not even held.
    const std::string_view client = m_sources.countries ? firstPart(seen.client, kClientKept) : "";
    // A person's visit with no Referer and no country to count is written as
    // a visit alone: the days' "none" is what is left of the people's visits,
    // so nothing more is kept of it.
    if (!robot && referer.empty() && agent.empty() && !m_sources.countries)
        return;
    Seen s;
    s.code = packed;
    s.start = std::uint32_t(m_seenText.size());
    s.at = std::uint32_t(std::clamp<std::int64_t>(now, 0, UINT32_MAX));
    // Tells sortOutSeen() whether this visit is in the counts, and so whether it must be taken off
    // them again if a robot made it.
    s.counted = !robot;
    // The text is appended as name, referer, agent, client, with only the lengths kept;
    // sortOutSeen() cuts it in this same order. A packed code needs no name here.
    if (!packed) {
        s.name = std::uint8_t(code.size());
        m_seenText += code;
    }
    if (m_seenText.size() + referer.size() + agent.size() + client.size() > kMostSeenText) {
        s.unseen = true;
    } else {
        s.referer = std::uint16_t(referer.size());
        s.agent = std::uint16_t(agent.size());
        s.client = std::uint8_t(client.size());
        m_seenText += referer;
        m_seenText += agent;
        m_seenText += client;
    }
    m_seen.push_back(s);
}

// Turns the visits taken by flush() into counted rows in m_sorted. Needs m_flushMutex but not
// m_mutex, as counting touches only the other pair of buffers. Rows left by a failed write are
// still there and are added to.
void VisitCounter::sortOutSeen()
{
    std::string key;
    // Joins kind, code, day and value into one key: kind 1, code abc, day 20000 and example.com
    // give "1abc\n20000\nexample.com". sortedSources() takes it apart again, so the two must
    // change together.
    const auto add = [&](VisitSourceKind kind, std::string_view code, std::int64_t day, std::string_view of) {
        key.clear();
        key += char('0' + int(kind));
        key += code;
        key += '\n';
        key += std::to_string(day);
        key += '\n';
        key += of;
        auto it = m_sorted.rows.find(key);
        if (it == m_sorted.rows.end())
            it = m_sorted.rows.emplace(key, 0).first;
        ++it->second;
    };
    // A second's visits come from a few hundred browsers at most: each told
    // once. Bounded, against a flood of made-up ones.
    std::unordered_map<std::string, bool, TextHash, std::equal_to<>> robots;
    // Visits in a row often come alike (one page, one client).
    std::string lastReferer, lastHost, lastClient, lastCountry;
    // Tell "none yet" from an empty text, which is a real value that has to be looked up once as
    // well.
    bool refererSeen = false, clientSeen = false;
    std::string code;
    for (const Seen &s : m_seenTaken) {
        std::size_t at = s.start;
        const auto take = [&](std::size_t size) {
            const std::string_view part(m_seenTextTaken.data() + at, size);
            at += size;
            return part;
        };
        const std::string_view name = take(s.name);
        const std::string_view referer = take(s.referer);
        const std::string_view agent = take(s.agent);
        const std::string_view client = take(s.client);
        code = s.code ? unpackedCode(s.code) : std::string(name);
        // Days since 1970 in UTC: 1700000000 / 86400 gives day 19675.
        const std::int64_t day = std::int64_t(s.at) / 86400;
        bool robot = false;
        if (!s.unseen && !agent.empty()) {
            if (const auto it = robots.find(agent); it != robots.end()) {
                robot = it->second;
            } else {
                robot = isRobot(agent);
                if (robots.size() > 4096)
                    robots.clear();
                robots.emplace(agent, robot);
            }
        }
        // A robot's visit gets a robots row and no referrer or country. Only one that was counted
        // goes into robots_counted, which flush() subtracts.
        if (robot) {
            add(VisitSourceKind::Robots, code, day, "");
            if (s.counted)
                ++m_sorted.robots_counted[code];
            continue;
        }
        if (s.unseen) {
            add(VisitSourceKind::Referrer, code, day, kOtherReferrers);
        } else {
            if (!refererSeen || referer != lastReferer) {
                lastReferer = referer;
                lastHost = referringHost(referer);
                refererSeen = true;
            }
            if (lastHost != kNoReferrer)
                add(VisitSourceKind::Referrer, code, day, lastHost);
        }
        if (m_sources.countries) {
            if (s.unseen) {
                add(VisitSourceKind::Country, code, day, kUnknownCountry);
            } else {
                if (!clientSeen || client != lastClient) {
                    lastClient = client;
                    lastCountry = m_sources.countries->countryOf(client);
                    clientSeen = true;
                }
                add(VisitSourceKind::Country, code, day, lastCountry);
            }
        }
    }
    // The addresses go with the rest of the second's text.
    m_seenTaken.clear();
    m_seenTextTaken.clear();
    // clear() keeps the memory for a later second; swapping with an empty one gives it back after
    // an unusually large batch.
    if (m_seenTextTaken.capacity() > (std::size_t(1) << 20))
        std::string().swap(m_seenTextTaken);
    if (m_seenTaken.capacity() > (std::size_t(1) << 16))
        std::vector<Seen>().swap(m_seenTaken);
}

// Copies the rows and leaves m_sorted whole, so a write that fails loses nothing.
VisitSources VisitCounter::sortedSources() const
{
    VisitSources sources;
    sources.referrers_kept = m_sources.referrers_kept;
    sources.rows.reserve(m_sorted.rows.size());
    for (const auto &[key, visits] : m_sorted.rows) {
        // In "1abc\n20000\nexample.com" the breaks are at 4 and 10: the code is the 3 characters
        // from 1, the day the 5 from 5, the value all from 11.
        const std::size_t first = key.find('\n', 1);
        const std::size_t second = key.find('\n', first + 1);
        VisitSource row;
        row.kind = VisitSourceKind(key[0] - '0');
        row.code = key.substr(1, first - 1);
        row.day = std::stoll(key.substr(first + 1, second - first - 1));
        row.key = key.substr(second + 1);
        row.visits = visits;
        sources.rows.push_back(std::move(row));
    }
    return sources;
}

// Covers only what waits for the next write; visits in a write under way are not included, unlike
// in unwrittenLocked().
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

// Waiting visits plus those being written. Both are moved under m_mutex, which the caller holds,
// so a visit is found in one place and not in both.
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

// A link ends in the very second it expires. With max_visits 10, 7 stored and 2 unwritten, 9 >= 10
// is false and one more visit is let in; the next finds 10 and is refused.
bool VisitCounter::endedLocked(std::string_view code, const Limit &limit, std::int64_t now) const
{
    if (limit.expires && *limit.expires <= now)
        return true;
    return limit.max_visits && limit.stored + unwrittenLocked(code) >= *limit.max_visits;
}

// Check and count happen under one lock, so two visits at once cannot both take the last place. A
// code without a remembered limit counts nothing and returns the default, and admit() is the way
// to give it one.
VisitCounter::Admitted VisitCounter::countWithin(
    std::string_view code, std::int64_t now, const VisitSeen &seen)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_limits.find(code);
    if (it == m_limits.end())
        return {};
    if (endedLocked(code, it->second, now))
        return { Admission::Ended, {} };
    countLocked(code, seen, it->second.max_visits && isRobot(firstPart(seen.user_agent, kAgentKept)));
    return { Admission::Counted, it->second.long_url };
}

std::uint64_t VisitCounter::writesMark() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

// The mark must be taken before the link is read from the store. If it was 4 and a write has begun
// and ended since, m_writes is 6 and the figures may be stale. A mark of 5 was taken during a
// write and is refused even if nothing changed. Unknown leaves nothing counted or remembered.
VisitCounter::Admission VisitCounter::admit(std::string_view code, const EndingLink &link, std::int64_t now,
    std::uint64_t mark, const VisitSeen &seen)
{
    const bool robot = link.max_visits && isRobot(firstPart(seen.user_agent, kAgentKept));
    std::lock_guard lock(m_mutex);
    Limit limit { link.long_url, link.expires, link.max_visits, link.visits };
    // Exact when no write began or ended since the mark: the store held none
    // of the visits unwritten here. Otherwise what was read may or may not
    // hold a write's visits (a write that ended meanwhile has let go of them
    // here): read again.
    if (mark != m_writes || mark % 2 != 0)
        return Admission::Unknown;
    const bool ended = endedLocked(code, limit, now);
    // Remembered even when ended, so that countWithin() can refuse the next visit from memory.
    m_limits.insert_or_assign(std::string(code), std::move(limit));
    if (ended)
        return Admission::Ended;
    countLocked(code, seen, robot);
    return Admission::Counted;
}

// While the caller keeps this lock no write begins or ends, so a mark taken under it stays good
// for admit(). Counting goes on. Calling flush() or stop() from the same thread meanwhile would
// deadlock.
std::unique_lock<std::mutex> VisitCounter::holdWrites()
{
    // flush() holds it from before its write begins to after it ends.
    return std::unique_lock(m_flushMutex);
}

void VisitCounter::forgetLimits()
{
    std::lock_guard lock(m_mutex);
    m_limits.clear();
}

// True when the store took the batch or there was nothing to write; false leaves it all for a
// later call.
bool VisitCounter::flush()
{
    std::lock_guard flushLock(m_flushMutex);
    {
        std::lock_guard lock(m_mutex);
        // What other instances wrote meanwhile is read again at the next visit.
        m_limits.clear();
        if (m_pending.size() == 0 && m_pendingNames.empty() && m_seen.empty() && m_sorted.empty())
            return true;
        // The taken side is empty here, as the last flush() cleared it. Swapping keeps m_mutex
        // only briefly: visits are counted on while the store is written.
        std::swap(m_taken, m_pending);
        std::swap(m_takenNames, m_pendingNames);
        std::swap(m_seenTaken, m_seen);
        std::swap(m_seenTextTaken, m_seenText);
        m_writing = true;
        ++m_writes;
    }
    sortOutSeen();
    // Robots were counted as visits as they came; they are left out here.
    const auto people = [&](const std::string &code, std::int64_t count) {
        // m_sorted outlives a failed write, as do the counts put back. With 5 visits of which 2 by
        // robots, then 3 more with 1 robot, the retry computes 8 - 3 = 5 people.
        const auto it = m_sorted.robots_counted.find(code);
        return it == m_sorted.robots_counted.end() ? count : count - it->second;
    };
    std::vector<VisitDelta> batch;
    batch.reserve(m_taken.size() + m_takenNames.size());
    for (const Table::Slot &slot : m_taken.slots()) {
        if (slot.code == 0)
            continue;
        std::string code = unpackedCode(slot.code);
        if (const std::int64_t count = people(code, slot.count); count > 0)
            batch.push_back({ std::move(code), count, slot.last_visit });
    }
    for (const auto &[code, slot] : m_takenNames) {
        if (const std::int64_t count = people(code, slot.count); count > 0)
            batch.push_back({ code, count, slot.last_visit });
    }
    std::string failure;
    try {
        m_store.addVisitsAndSources(batch, sortedSources());
        // Only once the store has taken the rows; after an exception they must stay for the next
        // try.
        m_sorted = Sorted();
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
    // Called without m_mutex, so the callback may count or read visits, but m_flushMutex is held
    // and it must not flush.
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
        // Under the same lock as the merge: if m_writing ended later or earlier, the limits would
        // see these visits twice or not at all.
        m_writing = false;
        ++m_writes;
    }
    return false;
}

// m_stopping is set under the lock, so run() cannot miss it between its test and its wait. The
// last write runs on the caller's thread after the join. A second call skips the join and writes
// only what is left.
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

// Batches the store took; empty rounds and failed writes are not among them.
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
        // flush() locks m_mutex itself, so it must be free here; it also lets visits be counted
        // during the write.
        lock.unlock();
        flush();
        // A busy second's batch is freed now: give its pages back rather than
        // keep the peak resident.
        ::malloc_trim(0);
        lock.lock();
    }
}

} // namespace vessaro::server
