#pragma once

// Codes and their long URLs, for redirects that need not ask the store. A
// link's URL never changes; a link taken down is erased. The cache is bounded
// by keeping two generations: when the newer one is full, the older one is dropped.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vessaro::server {

class LinkCache
{
public:
    explicit LinkCache(std::size_t capacity)
        : m_half(capacity / 2)
    {
    }

    std::optional<std::string> find(std::string_view code)
    {
        if (m_half == 0)
            return std::nullopt;
        const std::string key(code);
        std::lock_guard lock(m_mutex);
        if (auto it = m_young.find(key); it != m_young.end())
            return it->second;
        if (auto it = m_old.find(key); it != m_old.end()) {
            std::string url = it->second;
            insertLocked(key, url);
            return url;
        }
        return std::nullopt;
    }

    void insert(std::string_view code, std::string_view long_url)
    {
        if (m_half == 0)
            return;
        std::lock_guard lock(m_mutex);
        insertLocked(std::string(code), std::string(long_url));
    }

    void erase(std::string_view code)
    {
        const std::string key(code);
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
        return m_young.size() + m_old.size();
    }

private:
    void insertLocked(const std::string &code, const std::string &long_url)
    {
        if (m_young.size() >= m_half) {
            m_old = std::move(m_young);
            m_young.clear();
        }
        m_young.emplace(code, long_url);
    }

    const std::size_t m_half;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::string> m_young;
    std::unordered_map<std::string, std::string> m_old;
};

} // namespace vessaro::server
