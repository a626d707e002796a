#include "store/sqlite/change_hint.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vessaro::server::sqlite {

namespace {

// Any event in the folder: -wal, -shm, the database file and the journal all
// live there, and a false alarm costs only the full check.
constexpr std::uint32_t kEvents = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB
    | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

} // namespace

ChangeWatch::ChangeWatch(const std::string &database_path)
{
    // SQLite follows a symbolic link to the file and keeps its -wal beside
    // the real file, so that folder is the one written.
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(database_path, error);
    if (error)
        return;
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return;
    if (::inotify_add_watch(fd, real.parent_path().c_str(), kEvents) < 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
}

ChangeWatch::~ChangeWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ChangeWatch::maybeChanged()
{
    if (m_fd < 0)
        return true;
    bool any = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN) {
                // Not known what was missed: trust nothing from now on.
                ::close(m_fd);
                m_fd = -1;
                return true;
            }
            return any;
        }
        any = true;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // The folder itself went (deleted, moved, unmounted): no event
            // will come again, so every later call must check in full.
            if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                ::close(m_fd);
                m_fd = -1;
                return true;
            }
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
}

void announceChange(const std::string &database_path)
{
    // Touching the times queues IN_ATTRIB in every watch of the folder; the
    // database's content, which is SQLite's alone, is not touched.
    if (::utimensat(AT_FDCWD, database_path.c_str(), nullptr, 0) != 0)
        throw std::runtime_error("the change was saved, but running servers may not see it at once: "
            + database_path + ": " + std::strerror(errno));
}

} // namespace vessaro::server::sqlite
