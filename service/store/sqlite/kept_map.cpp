#include "store/sqlite/kept_map.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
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
};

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
    const int rc = f->base->pMethods->xFileControl(f->base, op, arg);
    if (op == SQLITE_FCNTL_MMAP_SIZE && rc == SQLITE_OK) {
        // The limit as SQLite took it, capped: a negative size only asks.
        sqlite3_int64 limit = -1;
        if (f->base->pMethods->xFileControl(f->base, op, &limit) == SQLITE_OK)
            f->limit = limit;
    }
    return rc;
}

int close(sqlite3_file *file)
{
    return base(file)->pMethods->xClose(base(file));
}
int read(sqlite3_file *file, void *buf, int amount, sqlite3_int64 offset)
{
    return base(file)->pMethods->xRead(base(file), buf, amount, offset);
}
int write(sqlite3_file *file, const void *buf, int amount, sqlite3_int64 offset)
{
    return base(file)->pMethods->xWrite(base(file), buf, amount, offset);
}
int truncate(sqlite3_file *file, sqlite3_int64 size)
{
    return base(file)->pMethods->xTruncate(base(file), size);
}
int sync(sqlite3_file *file, int flags)
{
    return base(file)->pMethods->xSync(base(file), flags);
}
int fileSize(sqlite3_file *file, sqlite3_int64 *size)
{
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
    const int rc = g_base->xOpen(g_base, name, f->base, flags, outFlags);
    // Only the main database is ever mapped; the WAL and the rest go
    // through as they are, wrapped all the same.
    const sqlite3_io_methods *methods = f->base->pMethods;
    f->file.pMethods = methods ? &g_methods[std::clamp(methods->iVersion, 1, 3) - 1] : nullptr;
    return rc;
}

} // namespace

const char *keptMapVfs()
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
