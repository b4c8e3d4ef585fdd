// The local TCP bridge of one linked iPhone: 127.0.0.1 at the slot's port, each client relayed through
// usbmuxd to the phone app's port 8555. The bridge reports and logs nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "slots.h"
#include "usbmux.h"

namespace iphone {

// The most relays one bridge runs at once for a process allowed `descriptors` open descriptors: eight
// bridges full (4 descriptors per relay) hold at most half of them; never more than 32, never fewer than 1.
std::size_t relay_limit(std::uint64_t descriptors);
// The same for this process's current soft descriptor limit.
std::size_t relay_limit();
// Raises the process's soft descriptor limit to its hard one (once, at start, before threads start);
// a failure leaves the limit as it was.
void raise_descriptor_limit();

// The link loop's handle on one running bridge. Move-only; destroying it sets `stop`, and the accept
// thread then frees the port within about 50 ms. Running relays go on to their end; nothing waits.
struct Bridge {
    std::shared_ptr<std::atomic<std::uint64_t>> device;  // usbmuxd's current number for the iPhone
    std::shared_ptr<std::atomic<bool>> stop;             // true once the Bridge is destroyed
    std::uint8_t slot = 0;                               // 0 to 7
    std::uint16_t port = 0;                              // the local port it listens on

    // Listens on 127.0.0.1 at slot_port(slot) and starts the accept thread "iphone-{slot + 1}".
    // Fails with the system's error (the port taken, say); then no thread runs and no socket stays open.
    static std::expected<Bridge, usbmux::Error> open(std::uint8_t slot, std::uint64_t device);
    // The same on a given port (0 lets the system choose; `port` then tells which), relaying at most
    // `max_relays` clients at once: one past them is closed unless a relay ends within 200 ms, the
    // others go on. A relay stops counting once its connection is done, before its threads end.
    static std::expected<Bridge, usbmux::Error> open_on(std::uint16_t port, std::uint8_t slot,
                                                        std::uint64_t device,
                                                        std::size_t max_relays = relay_limit());

    // Replaces the device number that clients accepted from now on are connected with.
    void set_device(std::uint64_t id) { device->store(id, std::memory_order_relaxed); }

    Bridge() = default;
    Bridge(Bridge&&) noexcept = default;
    Bridge& operator=(Bridge&& other) noexcept;
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
    ~Bridge();
};

}  // namespace iphone
