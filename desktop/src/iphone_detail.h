// Internals of the iPhone bridge that its tests reach: one direction of a relay. Not for other modules.
#pragma once

#include <expected>

#include "usbmux.h"

namespace iphone::detail {

// Copies from `source` (a socket descriptor) to `destination` until the source ends (success) or a read
// or write fails (that error).
std::expected<void, usbmux::Error> copy(int source, usbmux::Conn& destination);

}  // namespace iphone::detail
