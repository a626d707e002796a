#pragma once

// Opening the engine a --database setting names: the one place above both
// engines, in a library of its own, so that the store's interface links
// neither.

#include "store/admin_store.h"
#include "store/sqlite/sqlite_store.h"
#include "store/store.h"

#include <memory>
#include <string>
#include <string_view>

namespace vessaro::server {

// Opens the store a --database setting names: "sqlite:PATH" or a
// "postgresql://" / "postgres://" URL. Throws std::invalid_argument for any
// other form, StoreUnavailable when the store cannot be reached. sqlite applies
// to the SQLite engine only.
std::unique_ptr<Store> openStore(std::string_view database, const SqliteTuning &sqlite = {});

// Opens the admin side of the store a --database setting names, the same way.
std::unique_ptr<AdminStore> openAdminStore(std::string_view database);

// The default database: sqlite:$XDG_DATA_HOME/vessaro/vessaro.db, or under
// ~/.local/share when XDG_DATA_HOME is not set.
std::string defaultDatabase();

// Where the key secret is kept unless a setting says otherwise: beside an
// SQLite database, in the data folder for PostgreSQL (share that file between
// the instances of one database).
std::string defaultKeySecretFile(std::string_view database);

} // namespace vessaro::server
