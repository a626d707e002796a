#include "api/host_blocks.h"

#include "store/host_key.h"

namespace vessaro::server {

bool HostBlocks::blocked(std::string_view host)
{
    std::unique_lock lock(m_mutex);
    if (!m_fresh) {
        // A store failure keeps the last list rather than refusing every
        // shorten; the next shorten asks again.
        try {
            std::set<std::string, std::less<>> hosts;
            for (const BlockedHost &b : m_store.blockedHosts())
                hosts.insert(hostMatchKey(b.host)); // blocks older than the key are folded too
            m_hosts = std::move(hosts);
            m_fresh = true;
        } catch (const std::exception &) {
        }
    }
    for (std::string_view name = host; !name.empty();) {
        if (m_hosts.count(name))
            return true;
        const auto dot = name.find('.');
        if (dot == std::string_view::npos)
            break;
        name.remove_prefix(dot + 1);
    }
    return false;
}

void HostBlocks::refresh()
{
    std::lock_guard lock(m_mutex);
    m_fresh = false;
}

} // namespace vessaro::server
