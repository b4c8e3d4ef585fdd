/*
 * Repeats a pass that prunes what is remembered about unlinked phones, connects if no connection
 * is held, places the phones that are due, and otherwise probes the connection. LoopState stays
 * with the loop, while the card's view, the per-phone results, the wanted set and the auto-add
 * flag are reached through Shared. A refusal from OBS is kept as that phone's result, but another
 * failure while placing drops the connection, and the next pass connects again. The page commands
 * at the end reach the loop only through OBS's settings file and the shared flag.
 */
#include "obslink.h"

#include <algorithm>
#include <thread>

#include "files.h"
#include "text.h"

namespace obslink {
namespace {

const char* const switched_off = "OBS's connection (WebSocket server) is switched off.";

// Far longer than any version OBS gives; whatever else is on OBS's port is cut to it on the card
// and so in its log line.
constexpr std::size_t version_most = 200;

// "closed" gives a line only when coming from "connected", so a program started while OBS is
// closed logs nothing about it.
std::optional<std::string> entering_line(const std::string& from, const std::string& to,
                                         const std::optional<std::string>& version,
                                         const std::optional<std::string>& message) {
    if (to == "off" || to == "off_open") return switched_off;
    if (to == "closed") return from == "connected" ? std::optional<std::string>("OBS closed.") : std::nullopt;
    if (to == "badpassword") return "OBS refused the password in its own settings file.";
    if (to == "error") return "OBS: " + message.value_or("error");
    if (to == "connected") return "Connected to OBS " + version.value_or("") + ".";
    return std::nullopt;  // "notfound", "noplugin"
}

// Sets the OBS card's state; writes the state's activity line when the state (or version) changes.
void set_view(Shared& shared, const std::string& state, std::optional<std::string> version = std::nullopt,
              std::optional<std::string> message = std::nullopt) {
    shared.obs.view.with([&](ObsView& view) {
        // The line is made before view.state is overwritten because it depends on the state being
        // left. A new message alone replaces the card's text without a log line, so an "error"
        // state that repeats on each pass is logged once.
        if (view.state != state || view.version != version) {
            if (auto line = entering_line(view.state, state, version, message)) shared.log.line(*line);
            view.state = state;
        }
        view.version = std::move(version);
        view.message = std::move(message);
    });
}

// Tries to connect; true when a connection is open afterwards.
bool connect(Shared& shared, LoopState& state) {
    // The folder and settings are read afresh on each attempt, so a changed port, password or
    // switch takes effect without a restart.
    auto folder = obs::config_dir();
    if (!folder) {
        set_view(shared, "notfound");
        return false;
    }
    auto config = obs::read_ws_config(*folder);
    if (!config) {
        set_view(shared, "noplugin");
        return false;
    }
    if (!config->enabled) {
        // running() is asked only here, so the process check is not run on passes where the server
        // is enabled.
        set_view(shared, state.running() ? "off_open" : "off");
        return false;
    }
    auto client =
        obs::Client::connect(config->port, config->auth_required ? config->password : std::string());
    if (!client) {
        switch (client.error().kind) {
            case obs::ObsError::NotOpen:
                set_view(shared, "closed");
                break;
            case obs::ObsError::BadPassword:
                set_view(shared, "badpassword");
                break;
            default:
                set_view(shared, "error", std::nullopt, client.error().text());
                break;
        }
        return false;
    }
    // The version must be taken before the client is moved into the state on the next line.
    // Clipping it first means the view compares and stores the same text that is logged.
    std::string version = text::clip(client->version(), version_most);
    state.connection.emplace(std::move(*client));
    set_view(shared, "connected", version);
    return true;
}

// state.placed is kept, so after a reconnect a phone whose link is unchanged is not placed again
// by itself.
void drop(Shared& shared, LoopState& state) {
    state.connection.reset();
    set_view(shared, "closed");
}

// The linked (phone number, link) pairs of the stored rows; what was placed or refused for a pair no
// longer there is forgotten, and so is the OBS result of a phone number no longer linked.
std::vector<std::pair<std::uint8_t, std::string>> forget_unlinked(Shared& shared, LoopState& state) {
    auto pairs = shared.state.with([](const Snapshot& s) { return linked(s.phones); });
    // An entry must match in number and link. If phone 2 changes from link A to link B, its entry
    // goes here, but its shown result stays until the new placing, since the results below are
    // matched by number alone.
    std::erase_if(state.placed, [&](const auto& entry) {
        return std::none_of(pairs.begin(), pairs.end(), [&](const auto& p) {
            return p.first == entry.first && p.second == entry.second;
        });
    });
    shared.obs.phones.with([&](std::map<std::uint8_t, PhoneObs>& phones) {
        std::erase_if(phones, [&](const auto& entry) {
            return std::none_of(pairs.begin(), pairs.end(),
                                [&](const auto& p) { return p.first == entry.first; });
        });
    });
    return pairs;
}

// Places one phone and keeps its result; false when the connection failed, which is then dropped.
bool place(Shared& shared, LoopState& state, std::uint8_t phone, const std::string& link) {
    // Erased before the requests go out, so a wish for the same phone that arrives during the
    // placing stays in the set for the next pass.
    shared.obs.wanted.with([&](std::set<std::uint8_t>& wanted) { wanted.erase(phone); });
    auto result = obs::place_phone(*state.connection, phone, link);
    const std::string number = std::to_string(phone);
    if (result) {
        state.placed[phone] = link;
        shared.obs.phones.with([&](std::map<std::uint8_t, PhoneObs>& phones) {
            phones[phone] = PhoneObs{"in_obs", std::nullopt};
        });
        shared.log.line("Phone " + number + " " + std::string(obs::text(*result)) + ": scene \"" +
                        obs::scene_name(phone) + "\", source \"" + obs::source_name(phone) + "\".");
        return true;
    }
    if (result.error().kind == obs::ObsError::Refused) {
        // A refusal is remembered like a success; otherwise automatic adding would repeat the same
        // refused requests on every pass. A new link or an explicit wish tries again.
        state.placed[phone] = link;
        const std::string refusal = result.error().text();
        shared.log.line("Phone " + number + ": " + refusal);
        shared.obs.phones.with([&](std::map<std::uint8_t, PhoneObs>& phones) {
            phones[phone] = PhoneObs{"error", refusal};
        });
        return true;
    }
    // Nothing is recorded in placed, so automatic adding finds the phone due again after a
    // reconnect.
    drop(shared, state);
    return false;
}

}  // namespace

// Phone number 0 counts as having no number, so such a row is left out even when it is linked and
// has a url.
std::vector<std::pair<std::uint8_t, std::string>> linked(const std::vector<PhoneView>& rows) {
    std::vector<std::pair<std::uint8_t, std::string>> out;
    for (const auto& r : rows)
        if (r.state == "linked" && r.phone != 0 && r.url) out.emplace_back(r.phone, *r.url);
    return out;
}

void pass(Shared& shared, LoopState& state) {
    // Runs before connecting, so results of unlinked phones disappear even while OBS cannot be
    // reached.
    const auto pairs = forget_unlinked(shared, state);
    if (!state.connection && !connect(shared, state)) return;

    const bool by_themselves = shared.obs.auto_add.load(std::memory_order_relaxed);
    const std::set<std::uint8_t> wanted = shared.obs.wanted.copy();
    bool placed_any = false;
    for (const auto& [phone, link] : pairs) {
        auto known = state.placed.find(phone);
        // With automatic adding on, phone 3 placed with link A is not due while its link is A, but
        // is due once it is B. With it off, only a number in wanted is due.
        const bool due = wanted.contains(phone) ||
                         (by_themselves && (known == state.placed.end() || known->second != link));
        if (!due) continue;
        // place() has emptied state.connection by now, so going on would dereference an empty
        // optional.
        if (!place(shared, state, phone, link)) return;
        placed_any = true;
    }
    // A completed placing already showed that OBS answers, so the probe is sent only on idle
    // passes. Any error drops the connection, a refusal included.
    if (!placed_any && !state.connection->request("GetVersion", json::object())) drop(shared, state);
}

void run(Shared& shared) {
    LoopState state;
    for (;;) {
        pass(shared, state);
        std::this_thread::sleep_for(pause);
    }
}

std::expected<void, std::string> turn_on(Shared& shared) {
    if (obs::obs_running())
        return std::unexpected(
            "OBS is open: in OBS, choose Tools \u203a WebSocket Server Settings and tick Enable WebSocket "
            "server.");
    auto folder = obs::config_dir();
    if (!folder) return std::unexpected("OBS is not on this computer yet.");
    if (auto enabled = obs::enable_in_config(*folder); !enabled) return std::unexpected(enabled.error());
    shared.log.line(
        "Switched on OBS's connection (WebSocket server). It works from the next time OBS opens.");
    return {};
}

void set_auto(Shared& shared, bool on) {
    // The loop reads this flag once per pass, so a change made during a pass counts from the next
    // one. Relaxed order is enough because no other data is published through it.
    shared.obs.auto_add.store(on, std::memory_order_relaxed);
    shared.obs.view.with([&](ObsView& view) { view.auto_add = on; });
    // The data folder is not created here: without it the setting lasts until the program ends.
    (void)files::write_atomically(shared.data_dir / "velmora-desktop.json",
                                  on ? R"({"obs_auto":true})" : R"({"obs_auto":false})");
    shared.log.line(on ? "Phones go into OBS by themselves."
                       : "Phones go into OBS only with the Add to OBS button.");
}

}  // namespace obslink
