#include "store/sqlite/vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace vessaro::server::sqlite {

namespace {

sqlite3_vfs *g_base = nullptr;
sqlite3_vfs g_vfs;
// By the base file's version: 1 plain, 2 with shared memory, 3 with maps.
sqlite3_io_methods g_methods[3];

// Our file: the base VFS's file follows it in the same block.
struct File
{
    sqlite3_file file;
    sqlite3_file *base;
    // The most of the file SQLite may map (its mmap_size, as capped), and the
    // file's size when the map was last given up: the next map covers that
    // much, or the limit.
    sqlite3_int64 limit;
    sqlite3_int64 mappedSize;
    // A WAL's frames not yet written: pendingSize bytes from pendingOffset.
    bool wal;
    bool commitHeaderLast; // the last write was the header of a commit frame
    char *pending; // kBlock bytes once the first frame comes
    int pendingSize;
    sqlite3_int64 pendingOffset;
};

// A WAL is written in blocks of at most this much: SQLite's own write takes
// less than 128 KiB at a time (it masks the length with 0x1FFFF).
constexpr int kBlock = 120 * 1024;
// A WAL frame's header; bytes 4 to 7 are non-zero on a commit's last frame.
constexpr int kFrameHeader = 24;

int flush(File *f);

File *self(sqlite3_file *f)
{
    return reinterpret_cast<File *>(f);
}

sqlite3_file *base(sqlite3_file *f)
{
    return self(f)->base;
}

// The map is given up when the file shrank (pages past the end must not stay
// mapped) or grew past it by a sixteenth (new pages are read, not mapped,
// until then).
bool mapStale(File *f)
{
    sqlite3_int64 size = 0;
    if (f->base->pMethods->xFileSize(f->base, &size) != SQLITE_OK)
        return true;
    const sqlite3_int64 covered = std::min(f->mappedSize, f->limit);
    if (size < covered)
        return true;
    if (covered >= f->limit)
        return false;
    return size - f->mappedSize > std::max<sqlite3_int64>(f->mappedSize / 16, 1 << 20);
}

int unfetch(sqlite3_file *file, sqlite3_int64 offset, void *page)
{
    File *f = self(file);
    if (page)
        return f->base->pMethods->xUnfetch(f->base, offset, page);
    // Asked to drop the whole map: another connection wrote.
    if (!mapStale(f))
        return SQLITE_OK;
    sqlite3_int64 size = 0;
    f->base->pMethods->xFileSize(f->base, &size);
    f->mappedSize = size;
    return f->base->pMethods->xUnfetch(f->base, offset, nullptr);
}

int fileControl(sqlite3_file *file, int op, void *arg)
{
    File *f = self(file);
    if (const int flushed = flush(f); flushed != SQLITE_OK)
        return flushed;
    const int rc = f->base->pMethods->xFileControl(f->base, op, arg);
    if (op == SQLITE_FCNTL_MMAP_SIZE && rc == SQLITE_OK) {
        // The limit as SQLite took it, capped: a negative size only asks.
        sqlite3_int64 limit = -1;
        if (f->base->pMethods->xFileControl(f->base, op, &limit) == SQLITE_OK)
            f->limit = limit;
    }
    return rc;
}

// Writes the WAL's gathered frames. On a failure they are dropped: the
// transaction they belong to fails with the error, and frames past the last
// commit are never read.
int flush(File *f)
{
    if (f->pendingSize == 0)
        return SQLITE_OK;
    const int size = f->pendingSize;
    f->pendingSize = 0;
    return f->base->pMethods->xWrite(f->base, f->pending, size, f->pendingOffset);
}

int close(sqlite3_file *file)
{
    File *f = self(file);
    const int flushed = flush(f);
    sqlite3_free(f->pending);
    f->pending = nullptr;
    const int rc = f->base->pMethods->xClose(f->base);
    return flushed != SQLITE_OK ? flushed : rc;
}
int read(sqlite3_file *file, void *buf, int amount, sqlite3_int64 offset)
{
    if (const int rc = flush(self(file)); rc != SQLITE_OK)
        return rc;
    return base(file)->pMethods->xRead(base(file), buf, amount, offset);
}
int write(sqlite3_file *file, const void *buf, int amount, sqlite3_int64 offset)
{
    File *f = self(file);
    if (!f->wal)
        return f->base->pMethods->xWrite(f->base, buf, amount, offset);
    // The write after a commit frame's header is that frame's page: the
    // transaction's frames are all there once it is.
    const bool endsCommit = f->commitHeaderLast;
    f->commitHeaderLast = amount == kFrameHeader
        && std::any_of(static_cast<const char *>(buf) + 4, static_cast<const char *>(buf) + 8,
            [](char byte) { return byte != 0; });
    int rc = SQLITE_OK;
    if (f->pendingSize > 0
        && (offset != f->pendingOffset + f->pendingSize || amount > kBlock - f->pendingSize))
        rc = flush(f);
    if (rc == SQLITE_OK) {
        if (!f->pending && amount < kBlock)
            f->pending = static_cast<char *>(sqlite3_malloc(kBlock));
        if (!f->pending || amount >= kBlock) { // too large, or no memory: at once
            rc = f->base->pMethods->xWrite(f->base, buf, amount, offset);
        } else {
            if (f->pendingSize == 0)
                f->pendingOffset = offset;
            std::memcpy(f->pending + f->pendingSize, buf, std::size_t(amount));
            f->pendingSize += amount;
        }
    }
    if (rc == SQLITE_OK && endsCommit)
        rc = flush(f);
    return rc;
}
int truncate(sqlite3_file *file, sqlite3_int64 size)
{
    if (const int rc = flush(self(file)); rc != SQLITE_OK)
        return rc;
    return base(file)->pMethods->xTruncate(base(file), size);
}
int sync(sqlite3_file *file, int flags)
{
    if (const int rc = flush(self(file)); rc != SQLITE_OK)
        return rc;
    return base(file)->pMethods->xSync(base(file), flags);
}
int fileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    if (const int rc = flush(self(file)); rc != SQLITE_OK)
        return rc;
    return base(file)->pMethods->xFileSize(base(file), size);
}
int lock(sqlite3_file *file, int level)
{
    return base(file)->pMethods->xLock(base(file), level);
}
int unlock(sqlite3_file *file, int level)
{
    return base(file)->pMethods->xUnlock(base(file), level);
}
int checkReservedLock(sqlite3_file *file, int *out)
{
    return base(file)->pMethods->xCheckReservedLock(base(file), out);
}
int sectorSize(sqlite3_file *file)
{
    return base(file)->pMethods->xSectorSize(base(file));
}
int deviceCharacteristics(sqlite3_file *file)
{
    return base(file)->pMethods->xDeviceCharacteristics(base(file));
}
int shmMap(sqlite3_file *file, int region, int size, int extend, void volatile **out)
{
    return base(file)->pMethods->xShmMap(base(file), region, size, extend, out);
}
int shmLock(sqlite3_file *file, int offset, int n, int flags)
{
    return base(file)->pMethods->xShmLock(base(file), offset, n, flags);
}
void shmBarrier(sqlite3_file *file)
{
    base(file)->pMethods->xShmBarrier(base(file));
}
int shmUnmap(sqlite3_file *file, int deleteFlag)
{
    return base(file)->pMethods->xShmUnmap(base(file), deleteFlag);
}
int fetch(sqlite3_file *file, sqlite3_int64 offset, int amount, void **out)
{
    return base(file)->pMethods->xFetch(base(file), offset, amount, out);
}

int open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    File *f = self(file);
    f->base = reinterpret_cast<sqlite3_file *>(f + 1);
    f->limit = 0;
    f->mappedSize = 0;
    f->wal = (flags & SQLITE_OPEN_WAL) != 0;
    f->commitHeaderLast = false;
    f->pending = nullptr;
    f->pendingSize = 0;
    f->pendingOffset = 0;
    const int rc = g_base->xOpen(g_base, name, f->base, flags, outFlags);
    // Only the main database is ever mapped, and only a WAL's writes are
    // gathered; other files go through as they are, wrapped all the same.
    const sqlite3_io_methods *methods = f->base->pMethods;
    f->file.pMethods = methods ? &g_methods[std::clamp(methods->iVersion, 1, 3) - 1] : nullptr;
    return rc;
}

} // namespace

const char *vessaroVfs()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_base = sqlite3_vfs_find(nullptr);
        g_vfs = *g_base;
        g_vfs.pNext = nullptr;
        g_vfs.zName = "vessaro";
        g_vfs.szOsFile = int(sizeof(File)) + g_base->szOsFile;
        g_vfs.xOpen = open;
        g_methods[2] = sqlite3_io_methods {
            3,
            close,
            read,
            write,
            truncate,
            sync,
            fileSize,
            lock,
            unlock,
            checkReservedLock,
            fileControl,
            sectorSize,
            deviceCharacteristics,
            shmMap,
            shmLock,
            shmBarrier,
            shmUnmap,
            fetch,
            unfetch,
        };
        g_methods[1] = g_methods[2];
        g_methods[1].iVersion = 2;
        g_methods[0] = g_methods[2];
        g_methods[0].iVersion = 1;
        sqlite3_vfs_register(&g_vfs, 0);
    });
    return "vessaro";
}

} // namespace vessaro::server::sqlite
