#include "linker.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "legacy.h"
#include "usbmux.h"

namespace linker {
namespace {

// The log-once key of a lock directory that cannot be made.
const std::string lock_key = "lock";

const char* const legacy_line = "The old Velmora USB helper is running, so this app is waiting.";
const char* const waiting_line =
    "Waiting for a phone: plug it in with a data USB cable and turn on USB debugging (Developer options).";
const char* const auth_message =
    "The phone is asking \"Allow USB debugging?\". Tick \"Always allow from this computer\" and tap Allow.";
const char* const offline_message = "Connecting\u2026 if this stays, unplug the cable and plug it back in.";
const char* const permission_message =
    "Linux cannot open this phone yet: install your distro's android-udev-rules (or "
    "android-sdk-platform-tools-common), add yourself to the plugdev group, then replug.";

// Writes `text` unless `key` is in force, then puts the key in force.
void note(Shared& shared, PassState& state, const std::string& key, const std::string& text) {
    if (state.noted.insert(key).second) shared.log.line(text);
}

std::optional<std::uint8_t> known_slot(const phones::PhoneMap& map, const std::string& serial) {
    for (const auto& [s, slot] : map.entries)
        if (s == serial) return slot;
    return std::nullopt;
}

// Adds a new serial to the map and saves it, logging a failed save. A serial the file cannot hold keeps
// its slot for this run only, which is said once.
void remember(Shared& shared, PassState& state, const std::filesystem::path& map_path,
              const std::string& serial, std::uint8_t slot) {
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

std::vector<PhoneView> android_half(Shared& shared, PassState& state, const std::filesystem::path& map_path,
                                    const adb::Adb& tool, std::map<std::string, std::uint8_t>& now_linked) {
    std::vector<PhoneView> rows;
    for (const auto& [serial, dev] : tool.devices()) {
        switch (dev.kind) {
            case adb::DevState::Device: {
                auto slot = state.map.slot_for(serial);
                if (!slot) {
                    auto r = row(serial, 0, "android", "full");
                    r.message = "No free link for " + serial + ": " + std::to_string(slot_count) +
                                " phones is the most. Unplug one.";
                    note(shared, state, "full:" + serial, *r.message);
                    rows.push_back(std::move(r));
                    break;
                }
                const std::uint8_t s = *slot;
                remember(shared, state, map_path, serial, s);
                if (!tool.is_linked(serial, s)) {
                    if (auto linked = tool.link(serial, s); !linked) {
                        auto r = row(serial, phone_number(s), "android", "error");
                        r.message = linked.error();
                        note(shared, state, "err:" + serial + ":" + std::to_string(s), linked.error());
                        rows.push_back(std::move(r));
                        break;
                    }
                }
                now_linked[serial] = s;
                auto model = state.models.find(serial);
                if (model == state.models.end())
                    model = state.models.emplace(serial, tool.model(serial)).first;
                auto battery = state.batteries.find(serial);
                if (battery == state.batteries.end() ||
                    std::chrono::duration_cast<std::chrono::seconds>(state.now() - battery->second.first)
                            .count() >= 60) {
                    auto when = state.now();
                    state.batteries[serial] = {when, tool.battery(serial)};
                    battery = state.batteries.find(serial);
                }
                const std::string link = slot_link(s);
                if (!state.linked.contains(serial)) {
                    tool.send_link(serial, s);
                    shared.log.line("Phone " + std::to_string(phone_number(s)) + " linked: " +
                                    model->second.value_or("phone") + " (" + serial + ")  ->  " + link);
                }
                auto r = row(serial, phone_number(s), "android", "linked");
                r.model = model->second;
                r.battery = battery->second.second;
                r.url = link;
                rows.push_back(std::move(r));
                break;
            }
            case adb::DevState::Unauthorized:
            case adb::DevState::Offline: {
                const bool auth = dev.kind == adb::DevState::Unauthorized;
                auto slot = known_slot(state.map, serial);
                auto r =
                    row(serial, slot ? phone_number(*slot) : 0, "android", auth ? "unauthorized" : "offline");
                r.message = auth ? auth_message : offline_message;
                note(shared, state, (auth ? "auth:" : "off:") + serial,
                     "Phone " + serial + ": " + *r.message);
                rows.push_back(std::move(r));
                break;
            }
            case adb::DevState::NoPermissions: {
                auto r = row(serial, 0, "android", "nopermissions");
                r.message = permission_message;
                note(shared, state, "perm:" + serial, "Phone " + serial + ": " + *r.message);
                rows.push_back(std::move(r));
                break;
            }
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

}  // namespace

void one_pass(Shared& shared, PassState& state, const std::filesystem::path& map_path) {
    auto at = [&](Step step) {
        if (state.at_step) state.at_step(step);
    };

    // 1. The old helper.
    const bool autostart = legacy::autostart_present();
    {
        std::lock_guard held(shared.lock_mutex);
        if (!shared.lock) {
            auto taken = legacy::take(shared.data_dir);
            if (!taken) {
                // No lock directory can be made here, so no old helper holds one: link without it and
                // try again next pass.
                note(shared, state, lock_key,
                     "Could not make the lock folder in " + shared.data_dir.string() + ": " + taken.error() +
                         "; phones are linked without it.");
            } else if (!*taken) {
                state.noted.erase(lock_key);
                state.bridges.clear();
                note(shared, state, "legacy", legacy_line);
                std::lock_guard g(shared.state_mutex);
                shared.state.legacy_running = true;
                shared.state.legacy_autostart = autostart;
                shared.state.phones.clear();
                return;
            } else {
                state.noted.erase(lock_key);
                shared.lock.emplace(std::move(**taken));
            }
        }
    }
    state.noted.erase("legacy");

    // 2. iPhones.
    auto [iphone_rows, iphone_state] = iphone_pass(shared, state, map_path);

    // 3. adb. The flag is read before the path: the job stores its path before it clears the flag, so a
    // pass that sees the flag cleared also sees the downloaded adb.
    auto download_running = [&] {
        std::lock_guard g(shared.downloading_mutex);
        return shared.downloading;
    };
    bool downloading = download_running();
    std::optional<std::filesystem::path> adb_path;
    {
        std::lock_guard g(shared.adb_mutex);
        std::error_code ec;
        if (!shared.adb || !std::filesystem::is_regular_file(*shared.adb, ec))
            shared.adb = adb::find_adb(shared.data_dir);
        adb_path = shared.adb;
    }
    at(Step::adb_found);
    if (!adb_path) {
        at(Step::storing);
        std::lock_guard g(shared.state_mutex);
        // Read again under the snapshot's lock (nothing takes the flag's lock, then the snapshot's): a
        // download that started since has set "downloading", or will right after its flag, and "missing"
        // must not overwrite it.
        downloading = downloading || download_running();
        auto& s = shared.state;
        s.legacy_running = false;
        s.legacy_autostart = autostart;
        if (!downloading && s.adb_state != "failed") s.adb_state = "missing";
        s.adb_path.reset();
        s.iphone_state = iphone_state;
        s.phones = std::move(iphone_rows);
        return;
    }

    // 4. Android phones.
    adb::Adb tool{*adb_path};
    if (!state.adb_announced) {
        shared.log.line("Using adb: " + adb_path->string());
        (void)tool.run({"start-server"});
        state.adb_announced = true;
    }
    std::map<std::string, std::uint8_t> now_linked;
    auto rows = android_half(shared, state, map_path, tool, now_linked);
    const bool no_device = rows.empty();

    // 5. Unplugged phones.
    for (const auto& [serial, slot] : state.linked) {
        if (now_linked.contains(serial)) continue;
        shared.log.line("Phone " + std::to_string(phone_number(slot)) + " unplugged (" + serial + ").");
        state.batteries.erase(serial);
    }
    state.linked = std::move(now_linked);

    // 6. Nothing on the cable.
    if (no_device && iphone_rows.empty()) {
        if (!state.waiting_logged) {
            shared.log.line(waiting_line);
            state.waiting_logged = true;
        }
        // Only the per-phone keys go.
        std::erase_if(state.noted, [](const std::string& key) { return key != "usbmux" && key != lock_key; });
    } else {
        state.waiting_logged = false;
    }

    // 7. Order: numbered rows first, rising; rows without a number last; ties keep their order.
    rows.insert(rows.end(), std::make_move_iterator(iphone_rows.begin()),
                std::make_move_iterator(iphone_rows.end()));
    std::stable_sort(rows.begin(), rows.end(), [](const PhoneView& a, const PhoneView& b) {
        return (a.phone == 0 ? 255 : a.phone) < (b.phone == 0 ? 255 : b.phone);
    });

    // 8. Store.
    at(Step::storing);
    std::lock_guard g(shared.state_mutex);
    auto& s = shared.state;
    s.legacy_running = false;
    s.legacy_autostart = autostart;
    s.adb_state = "ready";
    s.adb_path = adb_path->string();
    s.adb_error.reset();
    s.iphone_state = iphone_state;
    s.phones = std::move(rows);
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

void set(Shared& shared, const std::function<void(Snapshot&)>& change) {
    std::lock_guard g(shared.state_mutex);
    change(shared.state);
}

void download(Shared& shared) { download(shared, adb::DownloadOptions{}); }

void download(Shared& shared, adb::DownloadOptions options) {
    {
        std::lock_guard g(shared.downloading_mutex);
        if (shared.downloading) return;
        shared.downloading = true;
    }
    set(shared, [](Snapshot& s) {
        s.adb_state = "downloading";
        s.adb_error.reset();
    });
    try {
        std::thread([&shared, options = std::move(options)] {
            shared.log.line("Downloading adb from Google (" + options.url + ")\u2026");
            auto result = adb::download_adb(shared.data_dir, options);
            if (result) {
                shared.log.line("adb is ready: " + result->string());
                std::lock_guard g(shared.adb_mutex);
                shared.adb = *result;
            } else {
                shared.log.line(result.error());
                set(shared, [&](Snapshot& s) {
                    s.adb_state = "failed";
                    s.adb_error = result.error();
                });
            }
            std::lock_guard g(shared.downloading_mutex);
            shared.downloading = false;
        }).detach();
    } catch (const std::system_error&) {
        // Without the job nothing would ever clear the flag; a process that cannot start threads cannot go
        // on.
        std::terminate();
    }
}

}  // namespace linker

namespace linker {

std::pair<std::vector<PhoneView>, std::string> iphone_pass(Shared& shared, PassState& state,
                                                           const std::filesystem::path& map_path) {
    auto listed = usbmux::list();
    if (!listed) {
        if (!state.bridges.empty()) {
            shared.log.line("Apple's USB service stopped answering; iPhones unlinked.");
            state.bridges.clear();
        }
        note(shared, state, "usbmux",
             "No iPhone link: Apple's USB service is not running (" + listed.error().text + ").");
        return {{}, "missing"};
    }
    state.noted.erase("usbmux");
    std::vector<PhoneView> rows;
    std::set<std::string> seen;
    for (const auto& device : *listed) {
        const std::string& udid = device.serial;
        seen.insert(udid);
        auto slot = state.map.slot_for(udid);
        if (!slot) {
            auto r = row(udid, 0, "iphone", "full");
            r.model = "iPhone";
            r.message = "No free link for this iPhone: " + std::to_string(slot_count) +
                        " phones is the most. Unplug one.";
            note(shared, state, "full:" + udid, *r.message);
            rows.push_back(std::move(r));
            continue;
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
                note(shared, state, "err:" + udid + ":" + std::to_string(s), *r.message);
                rows.push_back(std::move(r));
                continue;
            }
            shared.log.line("Phone " + std::to_string(phone_number(s)) + " linked: iPhone (" + udid +
                            ")  ->  " + link);
            state.bridges.emplace(udid, std::move(*bridge));
        }
        auto r = row(udid, phone_number(s), "iphone", "linked");
        r.model = "iPhone";
        r.url = link;
        auto probe = usbmux::connect(device.id, phone_app_port);
        if (probe) {
            probe->shutdown();
        } else if (probe.error().refused()) {
            r.message = "On the iPhone: Velmora Studio \u203a Webcam for OBS \u203a Start webcam.";
        } else {
            r.message =
                "Connecting\u2026 if this stays, unplug the cable and plug it back in. If the iPhone asks "
                "\"Trust This Computer?\", tap Trust.";
        }
        rows.push_back(std::move(r));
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

}  // namespace linker
