#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>

// Xlib's display, declared as Xlib.h does.
struct _XDisplay;

// What a window manager would do to another program's window, on the X
// display of $DISPLAY. Kept apart: Xlib's macros clash with Qt's names.
namespace vessaro::bench::x11 {

struct WindowPlace
{
    unsigned long id = 0;
    int left = 0;
    int top = 0;
};

// One connection to the display, held for as long as the object lives. While
// it is open the X server does not reset when its other clients leave, which
// it would otherwise do between two programs, refusing connections meanwhile.
class Display
{
public:
    Display();
    ~Display();
    Display(const Display &) = delete;
    Display &operator=(const Display &) = delete;

    bool isOpen() const { return m_display != nullptr; }

    // The viewable top-level window of the process pid, if it has one yet.
    std::optional<WindowPlace> findWindowOf(pid_t pid);

    // Asks the window to close, as a window manager's close button does
    // (WM_DELETE_WINDOW). Returns when the request was sent.
    std::optional<std::chrono::steady_clock::time_point> requestClose(unsigned long window);

private:
    ::_XDisplay *m_display = nullptr;
};

} // namespace vessaro::bench::x11
