/*
 * Finds one link by its code through the store's general links query, and sorts links into
 * conditions that convert to and from names.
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

// The first match wins, and the order must agree with admin_sql::conditionSql: an expired link
// that has also used up its visits is Expired, not Ended.
LinkCondition conditionOf(const AdminLink &a, std::int64_t now)
{
    if (a.state == LinkState::Deleted)
        return LinkCondition::Deleted;
    if (a.state == LinkState::Disabled)
        return LinkCondition::Disabled;
    if (a.expires && *a.expires <= now)
        return LinkCondition::Expired;
    // With max_visits 3, a link is Ended once its count reaches 3.
    if (a.max_visits && a.link.visits >= *a.max_visits)
        return LinkCondition::Ended;
    return LinkCondition::Active;
}

const char *conditionName(LinkCondition condition)
{
    // The enumerator's value is the index, so the table must keep the enum's order; conditionNamed
    // relies on it too.
    return kConditionNames[int(condition)];
}

std::optional<LinkCondition> conditionNamed(std::string_view name)
{
    for (int i = 0; i < int(std::size(kConditionNames)); ++i)
        if (name == kConditionNames[i])
            return LinkCondition(i);
    return std::nullopt;
}

} // namespace vessaro::server
