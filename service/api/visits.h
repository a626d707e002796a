#pragma once

// Visits are counted in memory and written in batches by a background thread
// at most once a second, so a redirect never waits for a write.

#include "store/store.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vessaro::server {

class CountryDatabase;

// What a redirect saw of its visitor, as it came: copied as it is (each part
// up to a bound) and sorted out on the counter's thread (visit_sources.h).
// Only the sorted result is written; the address is read only for its
// country, when there is a country database, and never kept.
struct VisitSeen
{
    std::string_view referer;
    std::string_view user_agent;
    std::string_view client;
};

inline constexpr std::size_t kDefaultReferrersKept = 10;

struct VisitSourceOptions
{
    // Referring hosts kept by name per link and day; the others count as "*".
    std::size_t referrers_kept = kDefaultReferrersKept;
    // None: no country is counted.
    std::shared_ptr<const CountryDatabase> countries;
};

class VisitCounter
{
public:
    // on_failure hears of each failed write (the store's message), on the
    // counter's thread.
    VisitCounter(
        Store &store, std::function<void(const std::string &)> on_failure, VisitSourceOptions sources = {});
    ~VisitCounter();
    VisitCounter(const VisitCounter &) = delete;
    VisitCounter &operator=(const VisitCounter &) = delete;

    // Codes are seven characters, chosen names up to 64; anything longer is
    // not counted. A robot's visit (told by the writer) is counted apart and
    // left out of the link's visits when they are written.
    void count(std::string_view code, const VisitSeen &seen = {});

    // Links with a most of visits. The counter keeps, per such link, the
    // visits the store held when it was last read; a visit is let through
    // only while that figure plus this instance's visits not yet written
    // stays below the most, checked and counted under one lock. Every write
    // of the visits forgets what was read (the next visit reads again), so
    // what other instances wrote is seen within about a second.
    // An end in time is checked on the same path. Expiring links are kept
    // alike, with no most. A robot's visit to a link with a most is told
    // here, so that it never uses up the link's visits.
    enum class Admission { Counted, Ended, Unknown };
    struct Admitted
    {
        Admission admission = Admission::Unknown;
        std::string long_url; // Counted: where the visit goes
    };
    // Counted or Ended for a link whose figure is kept; Unknown: read it
    // (writesMark(), then the store, then admit()). now: Unix seconds.
    Admitted countWithin(std::string_view code, std::int64_t now, const VisitSeen &seen = {});
    // Taken before the store is read: admit() trusts what was read only when
    // no write began or ended meanwhile.
    std::uint64_t writesMark() const;
    // The visit, checked against the link read from the store, whose figure
    // is kept when the mark says it is exact. Unknown when a write began or
    // ended meanwhile: read again, the last time under holdWrites().
    Admission admit(std::string_view code, const EndingLink &link, std::int64_t now, std::uint64_t mark,
        const VisitSeen &seen = {});
    // While held, no write of the visits begins or ends, so that a mark, a
    // read of the store and admit() agree. Only for a read that must not be
    // tried again: a write waits for it.
    std::unique_lock<std::mutex> holdWrites();
    // After a link's state changed: its figure is read again.
    void forgetLimits();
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
    // Under m_mutex: this instance's visits of code not yet in the store.
    std::int64_t unwrittenLocked(std::string_view code) const;
    // Under m_mutex: one visit now, in the link's visits unless a robot's
    // told already.
    void countLocked(std::string_view code, const VisitSeen &seen, bool robot = false);

    // One visit as seen, its parts in a text shared by all of a second's:
    // a second's visits cost a few allocations, not a few each.
    struct Seen
    {
        std::uint64_t code = 0; // packed; 0: the name starts the parts
        std::uint32_t start = 0; // in the text
        std::uint32_t at = 0; // Unix seconds
        std::uint16_t referer = 0;
        std::uint16_t agent = 0;
        std::uint8_t name = 0;
        std::uint8_t client = 0;
        bool counted = false; // in the link's visits of the table
        bool unseen = false; // past the bound of a second's text: nothing kept
    };
    // What the seen visits come to, per link and day, until written.
    struct Sorted
    {
        // kind, code, '\n', day, '\n', key
        std::unordered_map<std::string, std::int64_t> rows;
        // Robots' visits in the table's counts, by code: taken out as written.
        std::unordered_map<std::string, std::int64_t> robots_counted;
        bool empty() const { return rows.empty() && robots_counted.empty(); }
    };
    // Under m_flushMutex: m_seenTaken into m_sorted.
    void sortOutSeen();
    VisitSources sortedSources() const;
    using Names = std::map<std::string, Table::Slot, std::less<>>;
    static void addName(Names &names, std::string_view code, std::int64_t count, std::int64_t last_visit);

    Store &m_store;
    std::function<void(const std::string &)> m_onFailure;
    VisitSourceOptions m_sources;
    // Under m_mutex; the second pair only under m_flushMutex.
    std::vector<Seen> m_seen;
    std::string m_seenText;
    std::vector<Seen> m_seenTaken;
    std::string m_seenTextTaken;
    Sorted m_sorted; // under m_flushMutex
    mutable std::mutex m_mutex;
    Table m_pending;
    std::mutex m_flushMutex; // one flush at a time
    Table m_taken; // the table being written; only under m_flushMutex
    // Chosen names too long to pack, apart (they are few); under m_mutex,
    // the second while written.
    Names m_pendingNames;
    Names m_takenNames;
    // Under m_mutex: what the table being written holds, while it is.
    bool m_writing = false;
    // Counts the writes begun and ended: odd while one is under way.
    std::uint64_t m_writes = 0;
    struct Limit
    {
        std::string long_url;
        std::optional<std::int64_t> expires;
        std::optional<std::int64_t> max_visits;
        std::int64_t stored = 0;
    };
    // Under m_mutex: whether the link has ended, with `stored` visits written.
    bool endedLocked(std::string_view code, const Limit &limit, std::int64_t now) const;
    std::map<std::string, Limit, std::less<>> m_limits; // under m_mutex
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::uint64_t m_flushes = 0;
    std::thread m_thread;
};

} // namespace vessaro::server
