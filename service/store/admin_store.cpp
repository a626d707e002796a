#include "store/admin_store.h"

#include <stdexcept>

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

std::unique_ptr<AdminStore> openAdminStore(std::string_view database)
{
    if (database.starts_with("sqlite:")) {
        const std::string path(database.substr(7));
        if (path.empty())
            throw std::invalid_argument("The database setting sqlite: needs a file path after the colon.");
        return openSqliteAdminStore(path);
    }
    if (database.starts_with("postgresql://") || database.starts_with("postgres://"))
        return openPostgresAdminStore(std::string(database));
    throw std::invalid_argument("The database setting must be sqlite:PATH or a postgresql:// URL.");
}

} // namespace vessaro::server
