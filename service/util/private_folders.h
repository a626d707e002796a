#pragma once

// The folders above a file the service makes (a database, the key secret),
// made private to their owner when missing.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

namespace vessaro::server {

struct FolderFailure
{
    std::filesystem::path folder;
    int error = 0; // errno
};

// Makes each missing folder above file, 0700; those there already stay as
// they are. The first folder that could not be made, if one could not.
inline std::optional<FolderFailure> makePrivateFolders(const std::filesystem::path &file)
{
    if (!file.has_parent_path())
        return std::nullopt;
    std::filesystem::path folder;
    for (const auto &part : file.parent_path()) {
        folder /= part;
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return FolderFailure { folder, errno };
    }
    return std::nullopt;
}

} // namespace vessaro::server
