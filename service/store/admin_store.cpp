/*
 * Finds one link through the paged search, filtered by its exact code; no row gives none.
 */
#include "store/admin_store.h"

namespace vessaro::server {

std::optional<AdminLink> AdminStore::link(std::string_view code)
{
    LinkQuery query;
    query.code = std::string(code);
    auto page = links(query);
    if (page.links.empty())
        return std::nullopt;
    return std::move(page.links.front());
}

} // namespace vessaro::server
