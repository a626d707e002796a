#pragma once

// Codes and their long URLs, for redirects that need not ask the store. A
// link's URL never changes; a link taken down is erased, and the whole cache
// emptied when another instance changed a link. The cache is bounded
// by keeping two generations: when the newer one is full (in links or in
// bytes of URL), the older one is dropped and its memory reused.
//
// A generation is one open-addressed table of (code, where its URL is) and one
// buffer of URLs back to back, so a link costs its URL's bytes and a slot, and
// dropping a generation frees nothing: a server under steady load keeps the
// same memory instead of churning the allocator.

#include "api/packed_code.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessaro::server {

class LinkCache
{
public:
    // URL bytes a generation may hold, per link it may hold.
    static constexpr std::size_t kUrlBytesPerLink = 192;
    // A slot keeps a URL's place in 48 bits and its length in 16: every
    // buffer a setting can ask for is addressed whole, and a longer URL (none
    // passes the checks) is not kept.
    static constexpr std::size_t kLengthBits = 16;
    static constexpr std::size_t kMaxUrlLength = (std::size_t(1) << kLengthBits) - 1;
    static constexpr std::uint64_t kMaxOffset = (std::uint64_t(1) << (64 - kLengthBits)) - 1;
    // The most URL bytes a generation of a cache of that many links holds.
    static constexpr std::uint64_t urlBytesOfAGeneration(std::size_t capacity)
    {
        return std::uint64_t(capacity / 2) * kUrlBytesPerLink;
    }

    // first_offset: where each generation's URLs begin in its buffer; tests
    // set it past 4 GiB to address far into a buffer without filling it.
    explicit LinkCache(std::size_t capacity, std::size_t first_offset = 0)
        : m_half(capacity / 2)
        , m_halfBytes(urlBytesOfAGeneration(capacity))
        , m_first(first_offset)
    {
    }

    std::optional<std::string> find(std::string_view code)
    {
        const std::uint64_t key = packedCode(code);
        if (m_half == 0 || key == 0)
            return std::nullopt;
        std::lock_guard lock(m_mutex);
        if (const Slot *slot = m_young.find(key))
            return std::string(m_young.urlOf(*slot));
        if (const Slot *slot = m_old.find(key)) {
            std::string url(m_old.urlOf(*slot));
            insertLocked(key, url);
            return url;
        }
        return std::nullopt;
    }

    // How often links were forgotten so far. A URL read from the store is
    // inserted with the count taken before the read: if a link was forgotten
    // meanwhile, what was read may be what the change took down, and it is
    // not kept.
    std::uint64_t forgets() const
    {
        std::lock_guard lock(m_mutex);
        return m_forgets;
    }

    void insert(std::string_view code, std::string_view long_url)
    {
        std::lock_guard lock(m_mutex);
        insertIfStillCurrent(code, long_url, m_forgets);
    }
    void insert(std::string_view code, std::string_view long_url, std::uint64_t forgets_before)
    {
        std::lock_guard lock(m_mutex);
        insertIfStillCurrent(code, long_url, forgets_before);
    }

    void erase(std::string_view code)
    {
        const std::uint64_t key = packedCode(code);
        std::lock_guard lock(m_mutex);
        ++m_forgets;
        if (key == 0)
            return;
        m_young.erase(key);
        m_old.erase(key);
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        ++m_forgets;
        m_young.clear();
        m_old.clear();
    }

    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_young.count + m_old.count;
    }

private:
    struct Slot
    {
        std::uint64_t key = 0; // 0: empty
        std::uint64_t place = 0; // offset << kLengthBits | length
    };

    struct Generation
    {
        std::vector<Slot> slots; // a power of two, at most three quarters full
        // Allocated once, not zeroed: the pages are taken as URLs arrive.
        std::unique_ptr<char[]> urls;
        std::size_t first = 0; // where the URLs begin
        std::size_t end = 0; // where the next URL goes
        std::size_t count = 0;

        std::size_t urlBytes() const { return end - first; }

        std::size_t home(std::uint64_t key) const { return homeSlot(key, slots.size() - 1); }

        const Slot *find(std::uint64_t key) const
        {
            if (slots.empty())
                return nullptr;
            for (std::size_t i = home(key);; i = (i + 1) & (slots.size() - 1)) {
                if (slots[i].key == key)
                    return &slots[i];
                if (slots[i].key == 0)
                    return nullptr;
            }
        }

        std::string_view urlOf(const Slot &slot) const
        {
            return { urls.get() + (slot.place >> kLengthBits), std::size_t(slot.place & kMaxUrlLength) };
        }

        void add(std::uint64_t key, std::string_view url, std::size_t capacity, std::size_t first_offset)
        {
            if (slots.empty()) {
                slots.resize(std::bit_ceil(std::max<std::size_t>(capacity + capacity / 3, 8)));
                // Its most at once, and no copy of the buffer is ever made.
                urls.reset(new char[first_offset + capacity * kUrlBytesPerLink]);
                first = end = first_offset;
            }
            std::size_t i = home(key);
            while (slots[i].key != 0) {
                if (slots[i].key == key)
                    return;
                i = (i + 1) & (slots.size() - 1);
            }
            slots[i] = { key, (std::uint64_t(end) << kLengthBits) | url.size() };
            std::copy(url.begin(), url.end(), urls.get() + end);
            end += url.size();
            ++count;
        }

        // Linear probing's deletion: later entries of the run move back into the hole.
        void erase(std::uint64_t key)
        {
            const Slot *found = find(key);
            if (!found)
                return;
            const std::size_t mask = slots.size() - 1;
            std::size_t hole = std::size_t(found - slots.data());
            for (std::size_t i = (hole + 1) & mask; slots[i].key != 0; i = (i + 1) & mask) {
                const std::size_t want = home(slots[i].key);
                // Moves back unless its home lies after the hole, up to i (cyclically).
                if (((i - want) & mask) >= ((i - hole) & mask)) {
                    slots[hole] = slots[i];
                    hole = i;
                }
            }
            slots[hole] = Slot {};
            --count;
        }

        void clear()
        {
            std::fill(slots.begin(), slots.end(), Slot {});
            end = first;
            count = 0;
        }
    };

    void insertIfStillCurrent(std::string_view code, std::string_view url, std::uint64_t forgets_before)
    {
        const std::uint64_t key = packedCode(code);
        if (m_half == 0 || key == 0 || url.size() > std::min(m_halfBytes, kMaxUrlLength)
            || forgets_before != m_forgets)
            return;
        insertLocked(key, url);
    }

    void insertLocked(std::uint64_t key, std::string_view url)
    {
        if (m_young.count >= m_half || m_young.urlBytes() + url.size() > m_halfBytes) {
            std::swap(m_old, m_young);
            m_young.clear();
        }
        m_young.add(key, url, m_half, m_first);
    }

    const std::size_t m_half;
    const std::size_t m_halfBytes;
    const std::size_t m_first;
    mutable std::mutex m_mutex;
    std::uint64_t m_forgets = 0;
    Generation m_young;
    Generation m_old;
};

} // namespace vessaro::server
