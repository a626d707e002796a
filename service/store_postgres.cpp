/*
 * Refuses each request for a PostgreSQL store by throwing StoreUnavailable.
 */
#include "store_postgres.h"

namespace vessaro::server {

std::unique_ptr<Store> openPostgresStore(const std::string &)
{
    throw StoreUnavailable("the PostgreSQL engine is not built yet");
}

} // namespace vessaro::server
