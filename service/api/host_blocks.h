#pragma once

// The blocked hosts, read from the store once and again after each change
// (refresh()), so that a shorten does not ask the store each time. The service
// refreshes them when the store's changesVersion moves, so a block made by any
// instance holds from the next shorten.

#include "store/admin_store.h"

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace vessaro::server {

class HostBlocks
{
public:
    explicit HostBlocks(AdminStore &store)
        : m_store(store)
    {
    }

    // True when host (a match key, store/host_key.h), or a name it is under, is blocked.
    bool blocked(std::string_view host);
    // The next check reads the store again.
    void refresh();

private:
    AdminStore &m_store;
    std::mutex m_mutex;
    std::set<std::string, std::less<>> m_hosts;
    bool m_fresh = false;
};

} // namespace vessaro::server
