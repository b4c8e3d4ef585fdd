// Keeps OBS in step with the linked phones: the OBS loop on its own thread, the OBS card's state,
// and the work of the page commands that switch OBS's server on and set adding by themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "obs.h"
#include "shared.h"

namespace obslink {

// What the loop keeps between passes; it belongs to the "obs" thread alone.
struct LoopState {
    std::optional<obs::Client> connection;
    std::map<std::uint8_t, std::string> placed;  // phone number -> link last placed or refused
    // Whether OBS runs; tests pass their own.
    std::function<bool()> running = obs::obs_running;
};

// The pause after each pass.
inline constexpr std::chrono::seconds pause = std::chrono::seconds(2);

// Runs the OBS loop for ever on the calling thread.
[[noreturn]] void run(Shared& shared);
// One pass of the loop: connect when needed, place the phones that should go into OBS, keep the
// connection alive.
void pass(Shared& shared, LoopState& state);

// The (phone number, link) pairs of the linked rows that have both, in row order.
std::vector<std::pair<std::uint8_t, std::string>> linked(const std::vector<PhoneView>& rows);

// Switches OBS's WebSocket server on in its settings file while OBS is closed; fails with a text
// for the user.
std::expected<void, std::string> turn_on(Shared& shared);
// Sets adding phones by themselves, keeps it in "velmora-desktop.json" and logs it. Never fails.
void set_auto(Shared& shared, bool on);

}  // namespace obslink
