#pragma once

// The "vessaro" VFS: SQLite's own, with two changes for a server that reads
// a large database on one connection while others write it.
//
// - SQLite drops a connection's whole memory map whenever another connection
//   has written since its last read: the next reads fault every page back in.
//   With a visit flush every second and shortens in between, a reader of a
//   large database would spend its time rebuilding page tables. Here a reader
//   keeps its map, and gives it up only when the file shrank or grew past
//   what the map covers (the next read then maps the file as it now is). The
//   map is of the file, as SQLite's is, so it always shows what the file holds.
// - SQLite writes each WAL frame as two writes, its header and its page: at a
//   few hundred frames a commit, most of a shorten's system calls. Here the
//   frames of a transaction are gathered and written in large blocks: at the
//   latest once the commit frame is complete, and before anything reads,
//   syncs, sizes or truncates the WAL. A commit is thus in the file, and
//   synced as before, before SQLite makes it visible to other connections.

namespace vessaro::server::sqlite {

// The VFS's name, registered (not as the default) on the first call.
const char *vessaroVfs();

} // namespace vessaro::server::sqlite
