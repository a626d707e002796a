#include "store/sqlite/sqlite_store.h"

#include "store/sqlite/sqlite_file.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vessaro::server {

namespace {

// A connection that closes with its scope.
struct Handle
{
    sqlite3 *db = nullptr;
    ~Handle() { sqlite3_close(db); }
};

std::string messageOf(sqlite3 *db, int rc)
{
    return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

// "ok" from SQLite's own check of every page and index, or what it found.
std::string integrityOf(sqlite3 *db)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK)
        return sqlite3_errmsg(db);
    std::string found;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (!found.empty())
            found += "; ";
        const auto *text = sqlite3_column_text(stmt, 0);
        found += text ? reinterpret_cast<const char *>(text) : "";
    }
    if (rc != SQLITE_DONE)
        found = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return found;
}

bool isVessaroDatabase(sqlite3 *db)
{
    return sqlite3_exec(db, "SELECT 1 FROM links LIMIT 0; SELECT 1 FROM schema_version LIMIT 0", nullptr,
               nullptr, nullptr)
        == SQLITE_OK;
}

void syncFolderOf(const std::filesystem::path &file)
{
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const std::string error = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot sync the folder " + folder.string() + ": " + error);
    }
    ::close(fd);
}

// Copies the backup into a new file beside the database, private to its
// owner whatever the umask, and checks the copy as it checked the backup.
void writeCopy(sqlite3 *source, const std::filesystem::path &copy)
{
    sqlite_file::createPrivateFile(copy);
    Handle target;
    int rc = sqlite3_open_v2(copy.c_str(), &target.db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(target.db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_backup *backup = sqlite3_backup_init(target.db, "main", source, "main");
        rc = backup ? sqlite3_backup_step(backup, -1) : sqlite3_errcode(target.db);
        if (backup)
            sqlite3_backup_finish(backup);
        if (rc == SQLITE_DONE)
            rc = SQLITE_OK;
    }
    const std::string integrity = rc == SQLITE_OK ? integrityOf(target.db) : messageOf(target.db, rc);
    if (integrity != "ok") {
        std::filesystem::remove(copy);
        throw std::runtime_error("the copy of the backup failed: " + integrity);
    }
}

} // namespace

std::int64_t restoreSqliteDatabase(const std::string &backup, const std::string &path)
{
    // The backup first, before anything is touched: a whole database of ours.
    Handle source;
    if (int rc = sqlite3_open_v2(backup.c_str(), &source.db, SQLITE_OPEN_READONLY, nullptr); rc != SQLITE_OK)
        throw RestoreRefused(backup + " cannot be opened: " + messageOf(source.db, rc));
    const std::string integrity = integrityOf(source.db);
    if (integrity != "ok")
        throw RestoreRefused(backup + " is not a whole SQLite database: " + integrity);
    if (!isVessaroDatabase(source.db))
        throw RestoreRefused(backup + " is not a backup of a vessaro database");
    std::int64_t links = 0;
    sqlite3_exec(
        source.db, "SELECT count(*) FROM links",
        [](void *out, int, char **values, char **) {
            *static_cast<std::int64_t *>(out) = values[0] ? std::atoll(values[0]) : 0;
            return 0;
        },
        &links, nullptr);

    // Every connection to a database holds at least SQLite's shared lock on
    // it (in WAL mode, as long as it is open): taking the exclusive lock
    // through SQLite's own file tells that no process has it open, and keeps
    // others out until the new file is in place. Nothing is read, so the old
    // WAL is not replayed here either.
    Handle old;
    sqlite3_file *file = nullptr;
    const bool exists = std::filesystem::exists(path);
    if (exists) {
        int rc = sqlite3_open_v2(path.c_str(), &old.db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_file_control(old.db, "main", SQLITE_FCNTL_FILE_POINTER, &file);
        if (rc != SQLITE_OK || !file || !file->pMethods)
            throw RestoreRefused(path + " cannot be opened to check that no process uses it: "
                + messageOf(old.db, rc) + "; move it aside and restore again");
        if (file->pMethods->xLock(file, SQLITE_LOCK_SHARED) != SQLITE_OK
            || file->pMethods->xLock(file, SQLITE_LOCK_EXCLUSIVE) != SQLITE_OK) {
            file->pMethods->xUnlock(file, SQLITE_LOCK_NONE);
            throw RestoreRefused(path
                + " is open in another process (a running server or command): stop it, then "
                  "restore");
        }
    }

    const std::filesystem::path target(path);
    const std::filesystem::path copy = path + ".restoring";
    try {
        writeCopy(source.db, copy);
        // The old WAL and its index go before the new file takes the name: a
        // WAL left by a killed server would otherwise be replayed over the
        // restored pages. A crash in between leaves the old file without its
        // WAL, never the new one with it.
        for (const char *suffix : { "-wal", "-shm", "-journal" }) {
            std::error_code error;
            std::filesystem::remove(path + suffix, error);
            if (error)
                throw std::runtime_error("cannot remove " + path + suffix + ": " + error.message());
        }
        syncFolderOf(target);
        std::filesystem::rename(copy, target);
        syncFolderOf(target);
    } catch (...) {
        if (file)
            file->pMethods->xUnlock(file, SQLITE_LOCK_NONE);
        std::error_code ignored;
        std::filesystem::remove(copy, ignored);
        throw;
    }
    if (file)
        file->pMethods->xUnlock(file, SQLITE_LOCK_NONE);
    return links;
}

} // namespace vessaro::server
