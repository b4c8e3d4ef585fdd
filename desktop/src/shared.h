// The one shared state of the running program and the status records the page renders.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "guarded.h"
#include "json.h"
#include "legacy.h"
#include "log.h"
#include "slots.h"

// The data folder: the XDG data home (XDG_DATA_HOME when absolute, else the home folder's
// .local/share) joined with "velmora"; the relative "velmora" when no user data directory is known.
std::filesystem::path data_folder(const char* xdg_data_home,
                                  const std::optional<std::filesystem::path>& home);
// The same for this process's environment and home folder.
std::filesystem::path data_folder();

// The OBS card's state.
struct ObsView {
    std::string state = "closed";
    std::optional<std::string> version;
    std::optional<std::string> message;
    bool auto_add = true;  // JSON key "auto"
    bool operator==(const ObsView&) const = default;
};

// One phone's result of its last placing in OBS.
struct PhoneObs {
    std::string state;  // "in_obs" or "error"
    std::optional<std::string> message;
    bool operator==(const PhoneObs&) const = default;
};

// One phone row of the status.
struct PhoneView {
    std::string serial;
    std::uint8_t phone = 0;
    std::optional<std::string> model;
    std::string kind;  // "android" or "iphone"
    std::optional<std::uint8_t> battery;
    std::optional<std::string> url;
    std::string state;
    std::optional<std::string> message;
    std::optional<PhoneObs> obs;
    bool operator==(const PhoneView&) const = default;
};

// The status record the page renders.
struct Snapshot {
    std::string adb_state = "missing";
    std::optional<std::string> adb_path;
    std::optional<std::string> adb_error;
    std::string iphone_state;
    bool legacy_running = false;
    bool legacy_autostart = false;
    std::vector<PhoneView> phones;
    std::vector<std::string> activity;
    std::string log_file;
    std::string system = "linux";
    std::optional<ObsView> obs;
    bool operator==(const Snapshot&) const = default;
};

ojson to_json(const ObsView& v);
ojson to_json(const PhoneObs& v);
ojson to_json(const PhoneView& v);
ojson to_json(const Snapshot& v);

// The OBS link's shared part (lock orders above `Shared`).
struct ObsShared {
    Guarded<ObsView> view;
    Guarded<std::map<std::uint8_t, PhoneObs>> phones;  // by phone number
    Guarded<std::set<std::uint8_t>> wanted;            // phone numbers the user asked to add
    std::atomic<bool> auto_add{true};

    // Reads "velmora-desktop.json" in the data folder: `obs_auto` false turns adding by
    // themselves off; anything missing or unexpected leaves it on. Never fails.
    explicit ObsShared(const std::filesystem::path& data_dir);
};

// Reads the `obs_auto` flag of a settings file text; true unless it is an object whose
// `obs_auto` is the boolean false.
bool read_obs_auto(const std::filesystem::path& settings_file);

// The one shared state; created once, never freed. Each changing part holds its own lock; the log
// has its own and takes no other, so it is always last.
//
// Lock orders, the only nestings of these locks (no lock is held across a child process, a socket or a
// sleep; `adb` is held alone across the search for the adb executable, which only tests files):
// - `lock`, then `state` or the log: the old helper's lock directory is tried and, while the old
//   helper runs, its line logged and the snapshot updated, all under `lock`;
// - `state`, then `downloading`: the link loop reads the flag again while it stores "missing";
// - `obs.view`, then the log: a change of the OBS card is logged under its lock;
// - `updater::Updates`: `busy`, then `downloaded`, while a check decides whether to start.
struct Shared {
    const std::filesystem::path data_dir;
    Log log;
    Guarded<Snapshot> state;  // the stored status: no activity, no OBS state
    Guarded<std::optional<std::filesystem::path>> adb;
    Guarded<bool> downloading;                       // an adb download job is running
    Guarded<std::optional<legacy::LockGuard>> lock;  // this program's hold of the old helper's lock
    ObsShared obs;

    // Builds the shared state for a data folder (the log, the initial snapshot, the OBS part).
    explicit Shared(std::filesystem::path data_dir);
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    // A copy of the stored snapshot with the recent activity and the OBS state filled in.
    Snapshot snapshot();
    // Gives up the old helper's lock directory if this program holds it.
    void release();
};
