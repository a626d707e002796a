#pragma once

// Codes and their long URLs, for redirects that need not ask the store. A
// link's URL never changes; a link taken down is erased. The cache is bounded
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

    explicit LinkCache(std::size_t capacity)
        : m_half(capacity / 2)
        , m_halfBytes(m_half * kUrlBytesPerLink)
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

    void insert(std::string_view code, std::string_view long_url)
    {
        const std::uint64_t key = packedCode(code);
        if (m_half == 0 || key == 0 || long_url.size() > m_halfBytes)
            return;
        std::lock_guard lock(m_mutex);
        insertLocked(key, long_url);
    }

    void erase(std::string_view code)
    {
        const std::uint64_t key = packedCode(code);
        if (key == 0)
            return;
        std::lock_guard lock(m_mutex);
        m_young.erase(key);
        m_old.erase(key);
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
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
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };

    struct Generation
    {
        std::vector<Slot> slots; // a power of two, at most three quarters full
        std::string urls;
        std::size_t count = 0;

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

        std::string_view urlOf(const Slot &slot) const { return { urls.data() + slot.offset, slot.length }; }

        void add(std::uint64_t key, std::string_view url, std::size_t capacity)
        {
            if (slots.empty()) {
                slots.resize(std::bit_ceil(std::max<std::size_t>(capacity + capacity / 3, 8)));
                // Grown once to its most: the pages are taken as URLs arrive,
                // and no copy of the buffer is ever made.
                urls.reserve(capacity * kUrlBytesPerLink);
            }
            std::size_t i = home(key);
            while (slots[i].key != 0) {
                if (slots[i].key == key)
                    return;
                i = (i + 1) & (slots.size() - 1);
            }
            slots[i] = { key, std::uint32_t(urls.size()), std::uint32_t(url.size()) };
            urls.append(url);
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
            urls.clear();
            count = 0;
        }
    };

    void insertLocked(std::uint64_t key, std::string_view url)
    {
        if (m_young.count >= m_half || m_young.urls.size() + url.size() > m_halfBytes) {
            std::swap(m_old, m_young);
            m_young.clear();
        }
        m_young.add(key, url, m_half);
    }

    const std::size_t m_half;
    const std::size_t m_halfBytes;
    mutable std::mutex m_mutex;
    Generation m_young;
    Generation m_old;
};

} // namespace vessaro::server
