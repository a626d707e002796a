#pragma once

#include "store/store.h"

#include <memory>
#include <string>

namespace vessaro::server {

// Opens (creating it and its folder's file when missing) the SQLite engine on
// the database file at path: WAL, synchronous=FULL, a busy timeout, one
// connection per concurrent caller with its statements prepared once.
// Throws StoreUnavailable when the file cannot be opened.
std::unique_ptr<Store> openSqliteStore(const std::string &path);

} // namespace vessaro::server
