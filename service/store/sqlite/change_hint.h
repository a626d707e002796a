#pragma once

// A cheap "nothing changed" in front of the full change check of a SQLite
// database, beside SQLite and never below it: the kernel's inotify tells us
// that some file in the database's folder was written, and only then do we ask
// SQLite. Linux only, as the service is.
//
// Why it is sound: a take-down counts itself in its transaction, and once that
// transaction's COMMIT has returned (so the change is visible to every reader),
// the writer calls announceChange(), a system call on the database file that
// queues an event in every watch of its folder before it returns. A request
// that arrives after the take-down returned therefore finds that event queued,
// or a check made after it was queued has already seen the change. The
// writes of the commit itself queue events too, but they come before the
// change is visible (the WAL is synced before its index names the new
// frames), so they alone would not do. A writer killed between COMMIT and the
// announcement still closes its files on exit, which queues events as well.

#include <string>

namespace vessaro::server::sqlite {

// One watch of the folder of a database, for one thread.
class ChangeWatch
{
public:
    explicit ChangeWatch(const std::string &database_path);
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch &) = delete;
    ChangeWatch &operator=(const ChangeWatch &) = delete;

    // Takes every event queued since the last call: true when there was any,
    // and always true when the watch could not be made or the kernel dropped
    // it, so the caller falls back to the full check every time.
    bool maybeChanged();
    bool watching() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Called after the COMMIT of a counted change has returned: wakes every watch
// of the database's folder. Throws when it cannot, as running servers might
// then go on answering from memory what this change took down.
void announceChange(const std::string &database_path);

} // namespace vessaro::server::sqlite
