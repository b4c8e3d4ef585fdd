/*
 * Builds the program's shared status, copies it out for readers and turns it into JSON. A snapshot
 * is put together from the stored status, the log's recent lines and the OBS records, each fetched
 * in its own step, so the parts can come from slightly different moments. The JSON functions work
 * downwards from the snapshot to each phone row and its OBS result, with empty optionals written
 * as null.
 */
#include "shared.h"

#include <utility>

#include "files.h"
#include "paths.h"

std::filesystem::path data_folder(const char* xdg_data_home,
                                  const std::optional<std::filesystem::path>& home) {
    const auto base = paths::data_home(xdg_data_home, home);
    return base ? *base / "velmora" : std::filesystem::path("velmora");
}

std::filesystem::path data_folder() { return data_folder(std::getenv("XDG_DATA_HOME"), paths::home()); }

namespace {
// An empty optional becomes null, so its key stays in the object. Bytes are widened to a plain
// number, strings go in as they are, and other types go to their own to_json overload.
template <class T>
ojson opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return static_cast<unsigned>(*v);
    else if constexpr (std::is_same_v<T, std::string>)
        return *v;
    else
        return to_json(*v);
}
}  // namespace

ojson to_json(const ObsView& v) {
    ojson j = ojson::object();
    j["state"] = v.state;
    j["version"] = opt(v.version);
    j["message"] = opt(v.message);
    j["auto"] = v.auto_add;
    return j;
}

ojson to_json(const PhoneObs& v) {
    ojson j = ojson::object();
    j["state"] = v.state;
    j["message"] = opt(v.message);
    return j;
}

ojson to_json(const PhoneView& v) {
    ojson j = ojson::object();
    j["serial"] = v.serial;
    j["phone"] = static_cast<unsigned>(v.phone);
    j["model"] = opt(v.model);
    j["kind"] = v.kind;
    j["battery"] = opt(v.battery);
    j["url"] = opt(v.url);
    j["state"] = v.state;
    j["message"] = opt(v.message);
    j["obs"] = opt(v.obs);
    return j;
}

ojson to_json(const Snapshot& v) {
    ojson j = ojson::object();
    j["adb_state"] = v.adb_state;
    j["adb_path"] = opt(v.adb_path);
    j["adb_error"] = opt(v.adb_error);
    j["iphone_state"] = v.iphone_state;
    j["legacy_running"] = v.legacy_running;
    j["legacy_autostart"] = v.legacy_autostart;
    ojson rows = ojson::array();
    for (const auto& p : v.phones) rows.push_back(to_json(p));
    j["phones"] = std::move(rows);
    j["activity"] = v.activity;
    j["log_file"] = v.log_file;
    j["system"] = v.system;
    j["obs"] = opt(v.obs);
    return j;
}

bool read_obs_auto(const std::filesystem::path& settings_file) {
    const auto read = files::read_whole(settings_file);
    if (!read) return true;
    // No byte-order mark is skipped (the JSON reader would skip it): with one, the default holds.
    const std::string& text = *read;
    if (text.starts_with("\xEF\xBB\xBF")) return true;
    // The last argument turns exceptions off: broken JSON comes back as a discarded value and so
    // gives the default.
    auto value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return true;
    auto it = value.find("obs_auto");
    // Only a real boolean counts: 0 or "false" in quotes still gives true.
    if (it == value.end() || !it->is_boolean()) return true;
    return it->get<bool>();
}

ObsShared::ObsShared(const std::filesystem::path& data_dir) {
    bool flag = read_obs_auto(data_dir / "velmora-desktop.json");
    // The flag is kept twice, in the guarded view that is rendered and in an atomic that can be
    // read without a lock; both start out equal. Relaxed order is enough while the object is still
    // being built.
    view.with([&](ObsView& v) { v.auto_add = flag; });
    auto_add.store(flag, std::memory_order_relaxed);
}

// Members are initialised in the order the header declares them, so data_dir is ready before log
// and obs use it. The parameter has been moved from by then and must not be read.
Shared::Shared(std::filesystem::path dir)
    : data_dir(std::move(dir)), log(Log::create(data_dir / "velmora-desktop.log")), obs(data_dir) {
    state.with([&](Snapshot& s) { s.log_file = log.path().string(); });
}

Snapshot Shared::snapshot() {
    Snapshot copy = state.copy();
    copy.activity = log.recent();
    copy.obs = obs.view.copy();
    // A result is shown only on a row that is "linked"; on other rows the field is cleared. The
    // stored results are left alone, so one can show again when its phone is linked once more.
    obs.phones.with([&](const std::map<std::uint8_t, PhoneObs>& phones) {
        for (auto& row : copy.phones) {
            auto it = phones.find(row.phone);
            if (row.state == "linked" && it != phones.end())
                row.obs = it->second;
            else
                row.obs.reset();
        }
    });
    return copy;
}

// The slot is emptied as the guard is taken out, so a second call finds nothing to give up.
void Shared::release() {
    lock.with([](std::optional<legacy::LockGuard>& slot) {
        // Removes the lock directory while the slot's mutex is held.
        std::optional<legacy::LockGuard> held = std::exchange(slot, std::nullopt);
    });
}
