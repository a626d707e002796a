#pragma once

// One T per thread for one owner, kept for the owner's life: a thread finds
// its own through two thread_locals, an owner's id and a pointer, without a
// lock; only its first call takes the lock and makes its T. Each owner gets a
// new id, never reused, so a thread never takes another owner's T for its own,
// even when that owner was made where a destroyed one stood.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vessaro::server {

namespace per_thread_detail {
inline std::atomic<std::uint64_t> g_nextOwner { 1 };
} // namespace per_thread_detail

template <typename T> class PerThread
{
public:
    using Make = std::function<std::unique_ptr<T>()>;

    explicit PerThread(Make make)
        : m_make(std::move(make))
    {
    }
    PerThread(const PerThread &) = delete;
    PerThread &operator=(const PerThread &) = delete;

    // The calling thread's T. The cache holds one owner a thread at a time:
    // enough, as each thread serves one owner of a kind.
    T &local()
    {
        thread_local std::uint64_t cachedOwner = 0;
        thread_local T *cached = nullptr;
        if (cachedOwner == m_id)
            return *cached;
        std::lock_guard lock(m_mutex);
        auto &slot = m_all[std::this_thread::get_id()];
        if (!slot)
            slot = m_make();
        cachedOwner = m_id;
        cached = slot.get();
        return *cached;
    }

    // Every thread's T made so far; each stays while this owner lives.
    std::vector<T *> all()
    {
        std::vector<T *> all;
        std::lock_guard lock(m_mutex);
        for (auto &[thread, t] : m_all)
            all.push_back(t.get());
        return all;
    }

private:
    const std::uint64_t m_id = per_thread_detail::g_nextOwner++;
    Make m_make;
    std::mutex m_mutex;
    std::map<std::thread::id, std::unique_ptr<T>> m_all;
};

} // namespace vessaro::server
