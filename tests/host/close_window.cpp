// Kept apart: Xlib's macros (None, Bool, Status…) clash with GoogleTest's names.
#include "close_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace host {

// Opens a connection of its own for each call. True means only that the event was sent: the window
// may still ignore it or close later.
bool request_close(const std::string& display, unsigned long xid) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xid;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    // Format 32 makes Xlib read the data as longs, hence the l array.
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(d, xid, False, NoEventMask, &e) != 0;
    XFlush(d);
    XCloseDisplay(d);
    return sent;
}

// An unreachable display and a window without a minimum both give nullopt.
std::optional<std::pair<int, int>> minimum_size(const std::string& display, unsigned long xid) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return std::nullopt;
    XSizeHints hints{};
    long supplied = 0;
    std::optional<std::pair<int, int>> out;
    // The hints can exist without a minimum, so the flag decides whether the two fields count.
    if (XGetWMNormalHints(d, xid, &hints, &supplied) && (hints.flags & PMinSize))
        out = std::pair{hints.min_width, hints.min_height};
    XCloseDisplay(d);
    return out;
}

}  // namespace host
