#pragma once

// The file a store opened, checked before every call: the main store and the
// admin store alike answer 503 once it is deleted, replaced or truncated under
// the server, rather than write on into a file no restart finds.

#include "store/store.h"

#include <sys/stat.h>

#include <string>

namespace vessaro::server::sqlite_file {

// Still the one at its path while device and inode match.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
};

// Shorter than SQLite's header: truncated.
inline constexpr off_t kHeaderSize = 100;

inline FileIdentity identify(const std::string &path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        throw StoreUnavailable("SQLite: the database file is not at " + path);
    return { st.st_dev, st.st_ino };
}

inline void check(const std::string &path, const FileIdentity &identity)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        throw StoreUnavailable("SQLite: the database file is gone from its path");
    if (st.st_dev != identity.device || st.st_ino != identity.inode)
        throw StoreUnavailable("SQLite: another file took the database file's place");
    if (st.st_nlink == 0 || st.st_size < kHeaderSize)
        throw StoreUnavailable("SQLite: the database file was truncated");
}

} // namespace vessaro::server::sqlite_file
