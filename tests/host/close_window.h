// Asking a window to close the way a window manager does, for tests under Xvfb (which has none).
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace host {

// Sends WM_DELETE_WINDOW to the X window `xid` on `display`; false when the display cannot be opened.
bool request_close(const std::string& display, unsigned long xid);

// The minimum size the window asks the window manager for (WM_NORMAL_HINTS), if it sets one.
std::optional<std::pair<int, int>> minimum_size(const std::string& display, unsigned long xid);

}  // namespace host
