// The link loop: every 2 seconds a pass over the phones on the cable, the activity it logs, and
// the status it stores and publishes; and the adb download job it hands over to.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "adb.h"
#include "iphone.h"
#include "phones.h"
#include "shared.h"

namespace linker {

using Clock = std::chrono::steady_clock;

// Points inside a pass where a test can act, to force an interleaving with another thread.
enum class Step {
    adb_found,  // the adb path is known, nothing stored yet
    storing,    // just before the status is stored
};

// What the loop keeps from pass to pass; it belongs to the loop's thread alone.
struct PassState {
    phones::PhoneMap map;
    std::map<std::string, std::uint8_t> linked;  // Android serial -> slot, linked in the last pass
    std::map<std::string, std::optional<std::string>> models;
    std::map<std::string, std::pair<Clock::time_point, std::optional<std::uint8_t>>> batteries;
    std::set<std::string> noted;                    // log-once keys in force
    std::map<std::string, iphone::Bridge> bridges;  // UDID -> open bridge
    bool waiting_logged = false;
    bool adb_announced = false;
    // The monotonic clock the battery readings are timed with; tests pass their own.
    std::function<Clock::time_point()> now = Clock::now;
    // Called at each `Step` of a pass when set; tests only.
    std::function<void(Step)> at_step;
};

// Called with each published snapshot, on the loop's thread.
using Publish = std::function<void(const Snapshot&)>;

// Runs the link loop for ever: a pass, then the snapshot, published only when it changed (always
// after the first pass), then a 2-second pause.
[[noreturn]] void run(Shared& shared, const Publish& publish);

// One pass: the old-helper check, the iPhone half, the adb half, unplug and waiting lines, the
// order of rows, and the store into `shared.state`. Reports no failure.
void one_pass(Shared& shared, PassState& state, const std::filesystem::path& map_path);

// Starts the adb download job unless one runs; returns at once.
void download(Shared& shared);
// The same with the archive's address and trust settings given (tests point it at their server).
void download(Shared& shared, adb::DownloadOptions options);

}  // namespace linker
