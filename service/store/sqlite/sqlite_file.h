#pragma once

// The file a store opened, checked before every call: the main store and the
// admin store alike answer 503 once it is deleted, replaced or truncated under
// the server, rather than write on into a file no restart finds.

#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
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

// Makes a new, empty file private to its owner whatever the umask (a copy of a
// database holds the keys' digests and every link), for SQLite to write into;
// SQLite itself would make it 0644 less the umask. Replaces any file there.
inline void createPrivateFile(const std::filesystem::path &path)
{
    std::filesystem::remove(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        const std::string error = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot write " + path.string() + ": " + error);
    }
    ::close(fd);
}

} // namespace vessaro::server::sqlite_file
