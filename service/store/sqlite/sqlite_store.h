#pragma once

#include "store/admin_store.h"
#include "store/store.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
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

// The admin side of the database at path, which must exist.
std::unique_ptr<AdminStore> openSqliteAdminStore(const std::string &path);

// The backup cannot replace the database: it is not a whole database of ours,
// or a process has the database open. Nothing was changed.
class RestoreRefused : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Replaces the database at path with a copy of a backup made by `backup`, with
// no process using it: the backup is checked whole first, the copy is written
// beside the database (0600) and renamed into place, and a WAL the old
// database left behind is removed before, never replayed over the copy.
// Returns the backup's number of links.
std::int64_t restoreSqliteDatabase(const std::string &backup, const std::string &path);

} // namespace vessaro::server
