#pragma once

#include "store/admin_store.h"
#include "store/store.h"

#include <memory>
#include <string>

namespace vessaro::server {

// Opens the PostgreSQL engine. conninfo is a libpq connection string or URI
// ("postgresql://user@host:port/db"). Throws StoreUnavailable when the server
// cannot be reached, std::invalid_argument when conninfo is malformed.
std::unique_ptr<Store> openPostgresStore(const std::string &conninfo);

// The admin side of the same database.
std::unique_ptr<AdminStore> openPostgresAdminStore(const std::string &conninfo);

} // namespace vessaro::server
