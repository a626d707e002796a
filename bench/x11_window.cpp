/*
 * Finds another process's window on the X display and asks it to close the way a window manager
 * would. A caller polls findWindowOf until the program has mapped its window, then passes the id
 * it got to requestClose. Both work over the one connection opened in the constructor and return
 * nothing when that failed.
 */
#include "x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vessaro::bench::x11 {

namespace {
std::optional<long> windowPid(::Display *display, Window window, Atom pidAtom)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(
            display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data)
            != Success
        || !data) {
        return std::nullopt;
    }
    std::optional<long> pid;
    // Xlib hands back format 32 items as C longs, even where a long has 64 bits.
    if (count == 1 && format == 32)
        pid = *reinterpret_cast<long *>(data);
    XFree(data);
    return pid;
}
} // namespace

Display::Display()
    : m_display(XOpenDisplay(nullptr))
{
}

Display::~Display()
{
    if (m_display)
        XCloseDisplay(m_display);
}

std::optional<WindowPlace> Display::findWindowOf(pid_t pid)
{
    if (!m_display)
        return std::nullopt;
    ::Display *d = m_display;
    // True looks the atom up without creating it; None means no client has named it yet, so no
    // window can carry a pid.
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", True);
    if (pidAtom == None)
        return std::nullopt;
    const Window root = DefaultRootWindow(d);
    Window rootReturn = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, root, &rootReturn, &parent, &children, &count))
        return std::nullopt;
    std::optional<WindowPlace> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes {};
        if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        // An empty optional differs from every number, so windows without a pid are skipped here
        // too.
        if (windowPid(d, children[i], pidAtom) != long(pid))
            continue;
        int left = 0;
        int top = 0;
        Window child = 0;
        // Gives the window's origin in root coordinates, to which the caller adds offsets inside
        // the window for its click.
        XTranslateCoordinates(d, children[i], root, 0, 0, &left, &top, &child);
        found = WindowPlace { children[i], left, top };
    }
    if (children)
        XFree(children);
    return found;
}

std::optional<std::chrono::steady_clock::time_point> Display::requestClose(unsigned long window)
{
    if (!m_display)
        return std::nullopt;
    ::Display *d = m_display;
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // Taken before sending, so the measured time includes the delivery.
    const auto sentAt = std::chrono::steady_clock::now();
    // With an empty event mask the event goes to the client that created the window.
    XSendEvent(d, window, False, NoEventMask, &event);
    // XSendEvent only queues the request; without a flush it could stay in the buffer while the
    // caller waits for the exit.
    XFlush(d);
    return sentAt;
}

} // namespace vessaro::bench::x11
