#include "linker.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "legacy.h"
#include "usbmux.h"

namespace linker {
namespace {

using std::filesystem::path;

// The pause after each pass.
constexpr std::chrono::seconds pause = std::chrono::seconds(2);

// The log-once keys. A global key stands for a condition of the whole program and goes when that
// condition ends; a per-phone key (its prefix, then the serial) goes with all the others on a pass that
// shows no phone row, so every global key must be in `global_keys`.
namespace key {
const std::string lock = "lock";  // no lock directory can be made
const std::string legacy = "legacy";
const std::string usbmux = "usbmux";
const std::set<std::string> global_keys = {lock, legacy, usbmux};

std::string full(const std::string& serial) { return "full:" + serial; }
std::string auth(const std::string& serial) { return "auth:" + serial; }
std::string offline(const std::string& serial) { return "off:" + serial; }
std::string permission(const std::string& serial) { return "perm:" + serial; }
std::string error(const std::string& serial, std::uint8_t slot) {
    return "err:" + serial + ":" + std::to_string(slot);
}
}  // namespace key

const char* const legacy_line = "The old Velmora USB helper is running, so this app is waiting.";
const char* const waiting_line =
    "Waiting for a phone: plug it in with a data USB cable and turn on USB debugging (Developer options).";
const char* const auth_message =
    "The phone is asking \"Allow USB debugging?\". Tick \"Always allow from this computer\" and tap Allow.";
const char* const offline_message = "Connecting\u2026 if this stays, unplug the cable and plug it back in.";
const char* const permission_message =
    "Linux cannot open this phone yet: install your distro's android-udev-rules (or "
    "android-sdk-platform-tools-common), add yourself to the plugdev group, then replug.";

// The rows of one half of a pass and the value for `iphone_state`.
struct Half {
    std::vector<PhoneView> rows;
    std::string iphone_state;
};

// Writes `text` unless the log-once key `once` is in force, then puts it in force.
void note(Shared& shared, PassState& state, const std::string& once, const std::string& text) {
    if (state.noted.insert(once).second) shared.log.line(text);
}

std::optional<std::uint8_t> known_slot(const phones::PhoneMap& map, const std::string& serial) {
    for (const auto& [s, slot] : map.entries)
        if (s == serial) return slot;
    return std::nullopt;
}

// Adds a new serial to the map and saves it, logging a failed save. A serial the file cannot hold keeps
// its slot for this run only, which is said once.
void remember(Shared& shared, PassState& state, const path& map_path, const std::string& serial,
              std::uint8_t slot) {
    if (!state.map.remember(serial, slot)) return;
    if (!phones::PhoneMap::can_keep(serial)) {
        shared.log.line("Phone " + std::to_string(phone_number(slot)) + " (" + serial +
                        ") is linked until the app quits: its serial cannot be kept in " + map_path.string() +
                        ".");
        return;
    }
    if (auto saved = state.map.save(map_path); !saved)
        shared.log.line("Could not save " + map_path.string() + ": " + saved.error());
}

PhoneView row(const std::string& serial, std::uint8_t phone, const char* kind, const char* status) {
    PhoneView v;
    v.serial = serial;
    v.phone = phone;
    v.kind = kind;
    v.state = status;
    return v;
}

// The old helper: false when it holds its lock directory, so the pass ends here with the
// snapshot saying so; true when the pass goes on (the lock is ours, or no lock directory can be made).
bool old_helper_gone(Shared& shared, PassState& state, bool autostart) {
    const bool gone = shared.lock.with([&](std::optional<legacy::LockGuard>& lock) {
        if (lock) return true;
        auto taken = legacy::take(shared.data_dir);
        if (!taken) {
            // No lock directory can be made here, so no old helper holds one: link without it and try
            // again next pass.
            note(shared, state, key::lock,
                 "Could not make the lock folder in " + shared.data_dir.string() + ": " + taken.error() +
                     "; phones are linked without it.");
            return true;
        }
        state.noted.erase(key::lock);
        if (!*taken) {
            state.bridges.clear();
            note(shared, state, key::legacy, legacy_line);
            shared.state.with([&](Snapshot& s) {
                s.legacy_running = true;
                s.legacy_autostart = autostart;
                s.phones.clear();
            });
            return false;
        }
        lock.emplace(std::move(**taken));
        return true;
    });
    if (gone) state.noted.erase(key::legacy);
    return gone;
}

// The adb executable, searched again only when the stored one is gone.
std::optional<path> find_tool(Shared& shared) {
    return shared.adb.with([&](std::optional<path>& adb) {
        std::error_code ec;
        if (!adb || !std::filesystem::is_regular_file(*adb, ec)) adb = adb::find_adb(shared.data_dir);
        return adb;
    });
}

// Without adb: the iPhone rows in usbmuxd's order, and "missing" unless a download runs or failed.
void store_without_adb(Shared& shared, bool downloading, bool autostart, Half iphones) {
    shared.state.with([&](Snapshot& s) {
        // Read again under the snapshot's lock (nothing takes the flag's lock, then the snapshot's): a
        // download that started since has set "downloading", or will right after its flag, and "missing"
        // must not overwrite it.
        downloading = downloading || shared.downloading.copy();
        s.legacy_running = false;
        s.legacy_autostart = autostart;
        if (!downloading && s.adb_state != "failed") s.adb_state = "missing";
        s.adb_path.reset();
        s.iphone_state = std::move(iphones.iphone_state);
        s.phones = std::move(iphones.rows);
    });
}

// The model, read once per phone per run (a failed read is kept too).
const std::optional<std::string>& model_of(PassState& state, const adb::Adb& tool,
                                           const std::string& serial) {
    auto model = state.models.find(serial);
    if (model == state.models.end()) model = state.models.emplace(serial, tool.model(serial)).first;
    return model->second;
}

// The battery level, read again once the last reading is 60 seconds old.
std::optional<std::uint8_t> battery_of(PassState& state, const adb::Adb& tool, const std::string& serial) {
    auto battery = state.batteries.find(serial);
    if (battery == state.batteries.end() ||
        std::chrono::duration_cast<std::chrono::seconds>(state.now() - battery->second.first).count() >= 60) {
        auto when = state.now();
        state.batteries[serial] = {when, tool.battery(serial)};
        battery = state.batteries.find(serial);
    }
    return battery->second.second;
}

// The row of a phone left without a slot because every one is taken; `who` names it in the message.
PhoneView full_row(Shared& shared, PassState& state, const std::string& serial, const char* kind,
                   const std::string& who) {
    auto r = row(serial, 0, kind, "full");
    r.message =
        "No free link for " + who + ": " + std::to_string(slot_count) + " phones is the most. Unplug one.";
    note(shared, state, key::full(serial), *r.message);
    return r;
}

// The row of a ready Android phone: "full" without a slot, "error" when its ports cannot be forwarded,
// else "linked", with the link sent and said when it was not linked in the last pass.
PhoneView ready_row(Shared& shared, PassState& state, const path& map_path, const adb::Adb& tool,
                    const std::string& serial, std::map<std::string, std::uint8_t>& now_linked) {
    auto slot = state.map.slot_for(serial);
    if (!slot) return full_row(shared, state, serial, "android", serial);
    const std::uint8_t s = *slot;
    remember(shared, state, map_path, serial, s);
    if (!tool.is_linked(serial, s)) {
        if (auto linked = tool.link(serial, s); !linked) {
            auto r = row(serial, phone_number(s), "android", "error");
            r.message = linked.error();
            note(shared, state, key::error(serial, s), linked.error());
            return r;
        }
    }
    now_linked[serial] = s;
    const auto& model = model_of(state, tool, serial);
    const auto battery = battery_of(state, tool, serial);
    const std::string link = slot_link(s);
    if (!state.linked.contains(serial)) {
        tool.send_link(serial, s);
        shared.log.line("Phone " + std::to_string(phone_number(s)) + " linked: " + model.value_or("phone") +
                        " (" + serial + ")  ->  " + link);
    }
    auto r = row(serial, phone_number(s), "android", "linked");
    r.model = model;
    r.battery = battery;
    r.url = link;
    return r;
}

// The row of a phone waiting for the user to allow USB debugging, or offline: its advice, said once
// under its key, and its number when the slot map knows the serial.
PhoneView waiting_row(Shared& shared, PassState& state, const std::string& serial, bool auth) {
    auto slot = known_slot(state.map, serial);
    auto r = row(serial, slot ? phone_number(*slot) : 0, "android", auth ? "unauthorized" : "offline");
    r.message = auth ? auth_message : offline_message;
    note(shared, state, auth ? key::auth(serial) : key::offline(serial),
         "Phone " + serial + ": " + *r.message);
    return r;
}

PhoneView permission_row(Shared& shared, PassState& state, const std::string& serial) {
    auto r = row(serial, 0, "android", "nopermissions");
    r.message = permission_message;
    note(shared, state, key::permission(serial), "Phone " + serial + ": " + *r.message);
    return r;
}

// The Android rows in adb's order; `now_linked` gets the phones linked in this pass.
std::vector<PhoneView> android_half(Shared& shared, PassState& state, const path& map_path,
                                    const adb::Adb& tool, std::map<std::string, std::uint8_t>& now_linked) {
    std::vector<PhoneView> rows;
    for (const auto& [serial, dev] : tool.devices()) {
        switch (dev.kind) {
            case adb::DevState::Device:
                rows.push_back(ready_row(shared, state, map_path, tool, serial, now_linked));
                break;
            case adb::DevState::Unauthorized:
            case adb::DevState::Offline:
                rows.push_back(waiting_row(shared, state, serial, dev.kind == adb::DevState::Unauthorized));
                break;
            case adb::DevState::NoPermissions:
                rows.push_back(permission_row(shared, state, serial));
                break;
            case adb::DevState::Other: {
                auto r = row(serial, 0, "android", "other");
                r.message = "adb says: " + dev.text;
                rows.push_back(std::move(r));
                break;
            }
        }
    }
    return rows;
}

// The Android phones linked in the last pass and not in this one are said unplugged.
void unplugged(Shared& shared, PassState& state, std::map<std::string, std::uint8_t> now_linked) {
    for (const auto& [serial, slot] : state.linked) {
        if (now_linked.contains(serial)) continue;
        shared.log.line("Phone " + std::to_string(phone_number(slot)) + " unplugged (" + serial + ").");
        state.batteries.erase(serial);
    }
    state.linked = std::move(now_linked);
}

// With nothing on the cable, the waiting line once and the per-phone keys forgotten.
void nothing_on_the_cable(Shared& shared, PassState& state, bool empty) {
    if (!empty) {
        state.waiting_logged = false;
        return;
    }
    if (!state.waiting_logged) {
        shared.log.line(waiting_line);
        state.waiting_logged = true;
    }
    std::erase_if(state.noted, [](const std::string& k) { return !key::global_keys.contains(k); });
}

// Numbered rows first, rising; rows without a number last; ties keep their order.
std::vector<PhoneView> in_order(std::vector<PhoneView> rows, std::vector<PhoneView> iphone_rows) {
    rows.insert(rows.end(), std::make_move_iterator(iphone_rows.begin()),
                std::make_move_iterator(iphone_rows.end()));
    std::stable_sort(rows.begin(), rows.end(), [](const PhoneView& a, const PhoneView& b) {
        return (a.phone == 0 ? 255 : a.phone) < (b.phone == 0 ? 255 : b.phone);
    });
    return rows;
}

// The pass's status with adb present.
void store(Shared& shared, bool autostart, const path& adb_path, std::string iphone_state,
           std::vector<PhoneView> rows) {
    shared.state.with([&](Snapshot& s) {
        s.legacy_running = false;
        s.legacy_autostart = autostart;
        s.adb_state = "ready";
        s.adb_path = adb_path.string();
        s.adb_error.reset();
        s.iphone_state = std::move(iphone_state);
        s.phones = std::move(rows);
    });
}

// The iPhone half without usbmuxd: the bridges go, which is said each time, and its absence once.
Half usbmux_missing(Shared& shared, PassState& state, const std::string& error) {
    if (!state.bridges.empty()) {
        shared.log.line("Apple's USB service stopped answering; iPhones unlinked.");
        state.bridges.clear();
    }
    note(shared, state, key::usbmux, "No iPhone link: Apple's USB service is not running (" + error + ").");
    return {{}, "missing"};
}

// The advice on a linked iPhone's row while the phone app does not answer on its port.
std::optional<std::string> app_advice(std::uint64_t device) {
    auto probe = usbmux::connect(device, phone_app_port);
    if (probe) {
        probe->shutdown();
        return std::nullopt;
    }
    if (probe.error().refused())
        return "On the iPhone: Velmora Studio \u203a Webcam for OBS \u203a Start webcam.";
    return "Connecting\u2026 if this stays, unplug the cable and plug it back in. If the iPhone asks "
           "\"Trust This Computer?\", tap Trust.";
}

// The row of one listed iPhone: "full" without a slot, "error" when its bridge cannot be opened, else
// "linked" with its bridge kept open.
PhoneView iphone_row(Shared& shared, PassState& state, const path& map_path, const usbmux::Device& device) {
    const std::string& udid = device.serial;
    auto slot = state.map.slot_for(udid);
    if (!slot) {
        auto r = full_row(shared, state, udid, "iphone", "this iPhone");
        r.model = "iPhone";
        return r;
    }
    const std::uint8_t s = *slot;
    remember(shared, state, map_path, udid, s);
    const std::string link = slot_link(s);
    if (auto it = state.bridges.find(udid); it != state.bridges.end()) {
        it->second.set_device(device.id);
    } else {
        auto bridge = iphone::Bridge::open(s, device.id);
        if (!bridge) {
            auto r = row(udid, phone_number(s), "iphone", "error");
            r.model = "iPhone";
            r.message = port_busy_text(slot_port(s), bridge.error().text);
            note(shared, state, key::error(udid, s), *r.message);
            return r;
        }
        shared.log.line("Phone " + std::to_string(phone_number(s)) + " linked: iPhone (" + udid + ")  ->  " +
                        link);
        state.bridges.emplace(udid, std::move(*bridge));
    }
    auto r = row(udid, phone_number(s), "iphone", "linked");
    r.model = "iPhone";
    r.url = link;
    r.message = app_advice(device.id);
    return r;
}

// The iPhone half: the iPhone rows in usbmuxd's order and "ready", or no rows and "missing".
Half iphone_pass(Shared& shared, PassState& state, const path& map_path) {
    auto listed = usbmux::list();
    if (!listed) return usbmux_missing(shared, state, listed.error().text);
    state.noted.erase(key::usbmux);
    std::vector<PhoneView> rows;
    std::set<std::string> seen;
    for (const auto& device : *listed) {
        seen.insert(device.serial);
        rows.push_back(iphone_row(shared, state, map_path, device));
    }
    for (auto it = state.bridges.begin(); it != state.bridges.end();) {
        if (seen.contains(it->first)) {
            ++it;
            continue;
        }
        shared.log.line("Phone " + std::to_string(phone_number(it->second.slot)) + " unplugged (iPhone " +
                        it->first + ").");
        it = state.bridges.erase(it);
    }
    return {std::move(rows), "ready"};
}

}  // namespace

void one_pass(Shared& shared, PassState& state, const path& map_path) {
    auto at = [&](Step step) {
        if (state.at_step) state.at_step(step);
    };

    const bool autostart = legacy::autostart_present();
    if (!old_helper_gone(shared, state, autostart)) return;

    Half iphones = iphone_pass(shared, state, map_path);

    // The download flag is read before the adb path: the job stores its path before it clears the flag, so a
    // pass that sees the flag cleared also sees the downloaded adb.
    const bool downloading = shared.downloading.copy();
    const std::optional<path> adb_path = find_tool(shared);
    at(Step::adb_found);
    if (!adb_path) {
        at(Step::storing);
        store_without_adb(shared, downloading, autostart, std::move(iphones));
        return;
    }

    adb::Adb tool{*adb_path};
    if (!state.adb_announced) {
        shared.log.line("Using adb: " + adb_path->string());
        (void)tool.run({"start-server"});
        state.adb_announced = true;
    }
    std::map<std::string, std::uint8_t> now_linked;
    auto rows = android_half(shared, state, map_path, tool, now_linked);

    unplugged(shared, state, std::move(now_linked));
    nothing_on_the_cable(shared, state, rows.empty() && iphones.rows.empty());
    rows = in_order(std::move(rows), std::move(iphones.rows));

    at(Step::storing);
    store(shared, autostart, *adb_path, std::move(iphones.iphone_state), std::move(rows));
}

void run(Shared& shared, const Publish& publish) {
    const auto map_path = shared.data_dir / "phones.txt";
    PassState state;
    state.map = phones::PhoneMap::load(map_path);
    std::optional<Snapshot> last;
    for (;;) {
        one_pass(shared, state, map_path);
        Snapshot fresh = shared.snapshot();
        if (!last || *last != fresh) {
            try {
                publish(fresh);
            } catch (...) {
                // The page and the tray are best effort; the loop goes on.
            }
            last = std::move(fresh);
        }
        std::this_thread::sleep_for(pause);
    }
}

void download(Shared& shared) { download(shared, adb::DownloadOptions{}); }

void download(Shared& shared, adb::DownloadOptions options) {
    const bool started = shared.downloading.with([](bool& running) { return !std::exchange(running, true); });
    if (!started) return;
    shared.state.with([](Snapshot& s) {
        s.adb_state = "downloading";
        s.adb_error.reset();
    });
    try {
        std::thread([&shared, options = std::move(options)] {
            shared.log.line("Downloading adb from Google (" + options.url + ")\u2026");
            auto result = adb::download_adb(shared.data_dir, options);
            if (result) {
                shared.log.line("adb is ready: " + result->string());
                shared.adb.with([&](std::optional<std::filesystem::path>& adb) { adb = *result; });
            } else {
                shared.log.line(result.error());
                shared.state.with([&](Snapshot& s) {
                    s.adb_state = "failed";
                    s.adb_error = result.error();
                });
            }
            shared.downloading.with([](bool& running) { running = false; });
        }).detach();
    } catch (const std::system_error&) {
        // Without the job nothing would ever clear the flag; a process that cannot start threads cannot go
        // on.
        std::terminate();
    }
}

}  // namespace linker
