// Asking a window to close the way a window manager does, for tests under Xvfb (which has none).
#pragma once

#include <string>

namespace host {

// Sends WM_DELETE_WINDOW to the X window `xid` on `display`; false when the display cannot be opened.
bool request_close(const std::string& display, unsigned long xid);

}  // namespace host
