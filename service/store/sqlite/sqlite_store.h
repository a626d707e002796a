#pragma once

#include "store/store.h"

#include <cstddef>
#include <memory>
#include <string>

namespace vessaro::server {

// Per connection: how much of the file reads map instead of reading it page by
// page (SQLite caps it at its own limit), and the page cache, which with the
// map holds mostly the pages writes change.
struct SqliteTuning
{
    std::size_t mmap_bytes = std::size_t(2) << 30;
    std::size_t cache_bytes = std::size_t(2) << 20;
};

// Opens (creating it and its folder's file when missing) the SQLite engine on
// the database file at path: WAL, synchronous=FULL, a busy timeout, one
// connection per concurrent caller with its statements prepared once.
// Throws StoreUnavailable when the file cannot be opened.
std::unique_ptr<Store> openSqliteStore(const std::string &path, const SqliteTuning &tuning = {});

} // namespace vessaro::server
