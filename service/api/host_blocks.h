#pragma once

// The blocked hosts, read from the store at most every few seconds so that a
// shorten does not ask the store each time; a block made in this process is
// seen at once (refresh()), one made by another instance within the period.

#include "store/admin_store.h"

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace vessaro::server {

class HostBlocks
{
public:
    HostBlocks(AdminStore &store, std::chrono::milliseconds period)
        : m_store(store)
        , m_period(period)
    {
    }

    // True when host (a match key, store/host_key.h), or a name it is under, is blocked.
    bool blocked(std::string_view host);
    // The next check reads the store again.
    void refresh();

private:
    AdminStore &m_store;
    const std::chrono::milliseconds m_period;
    std::mutex m_mutex;
    std::set<std::string, std::less<>> m_hosts;
    std::chrono::steady_clock::time_point m_read {};
    bool m_fresh = false;
};

} // namespace vessaro::server
