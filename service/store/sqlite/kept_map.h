#pragma once

// SQLite drops a connection's whole memory map whenever another connection
// has written since its last read: the next reads fault every page back in.
// With a visit flush every second and shortens in between, a reader of a large
// database would spend its time rebuilding page tables. The "vessaro" VFS is
// SQLite's own with one change: a reader keeps its map across those writes,
// and gives it up only when the file shrank or grew past what the map covers
// (then the next read maps the file as it now is). The map is of the file, as
// SQLite's is, so it always shows what the file holds.

namespace vessaro::server::sqlite {

// The VFS's name, registered (not as the default) on the first call.
const char *keptMapVfs();

} // namespace vessaro::server::sqlite
