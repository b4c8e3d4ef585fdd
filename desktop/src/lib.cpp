#include "lib.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "context.h"
#include "identity.h"
#include "iphone.h"
#include "legacy.h"
#include "linker.h"
#include "obslink.h"
#include "update_transport.h"

namespace lib {

namespace {

const std::string product(identity::product_name);
constexpr const char* main_label = "main";

using Result = std::expected<ojson, std::string>;

// Forwards a service's success as JSON null, its failure as the rejection.
Result as_null(const std::expected<void, std::string>& done) {
    if (!done) return std::unexpected(done.error());
    return ojson(nullptr);
}

const updater::Handle* update_handle(const Services& s) { return s.updates ? &*s.updates : nullptr; }

const char* no_updater = "The updater is not set up.";

// --- the commands ------------------------------------------------------------------------------------

// Takes nothing; answers the current `Snapshot`.
Result snapshot(Services& s, const ojson&) { return to_json(s.shared.snapshot()); }

// Takes `phone` (a phone number); marks it to be placed in OBS on the next OBS pass; answers null.
Result obs_add(Services& s, const ojson& args) {
    auto phone = shell::arg_u8(args, "obs_add", "phone");
    if (!phone) return std::unexpected(phone.error());
    s.shared.obs.wanted.with([&](std::set<std::uint8_t>& wanted) { wanted.insert(*phone); });
    return ojson(nullptr);
}

// Takes nothing; switches OBS's WebSocket server on in its settings file; answers null, or rejects with
// the reason.
Result obs_turn_on(Services& s, const ojson&) { return as_null(obslink::turn_on(s.shared)); }

// Takes `on`; sets and saves adding phones to OBS by themselves; answers null.
Result set_obs_auto(Services& s, const ojson& args) {
    auto on = shell::arg_bool(args, "set_obs_auto", "on");
    if (!on) return std::unexpected(on.error());
    obslink::set_auto(s.shared, *on);
    return ojson(nullptr);
}

// Takes nothing; starts the adb download unless one runs; answers null at once.
Result download_adb(Services& s, const ojson&) {
    linker::download(s.shared, s.download);
    return ojson(nullptr);
}

// Takes `text`; puts it on the clipboard; answers null, or rejects when it cannot.
Result copy_text(Services& s, const ojson& args) {
    auto text = shell::arg_string(args, "copy_text", "text");
    if (!text) return std::unexpected(text.error());
    if (!s.copy_text) return std::unexpected(std::string("the clipboard is not available"));
    return as_null(s.copy_text(*text));
}

// Takes nothing; shows the log file in the file manager; answers null, or rejects when it cannot.
Result reveal_log(Services& s, const ojson&) {
    if (!s.reveal) return std::unexpected(std::string("the file manager is not available"));
    const std::filesystem::path file = s.shared.log.path();
    return as_null(s.reveal(file));
}

// Takes nothing; stops the old helper and removes its start at login, logged; answers null, or rejects
// with the reason.
Result replace_legacy(Services& s, const ojson&) {
    auto done = legacy::replace(s.shared.data_dir);
    if (!done) {
        s.shared.log.line(done.error());
        return std::unexpected(done.error());
    }
    s.shared.log.line("Replaced the old Velmora USB helper: stopped it and removed its start at login.");
    return ojson(nullptr);
}

// Takes `on`; turns start at login on or off, logged; answers the resulting flag, or rejects.
Result set_autostart(Services& s, const ojson& args) {
    auto on = shell::arg_bool(args, "set_autostart", "on");
    if (!on) return std::unexpected(on.error());
    const auto& change = *on ? s.autostart_enable : s.autostart_disable;
    if (!change) return std::unexpected(std::string("start at login is not available"));
    if (auto done = change(); !done) return std::unexpected(done.error());
    s.shared.log.line(*on ? "Starts at login from now on (in the tray)." : "No longer starts at login.");
    if (!s.autostart_enabled) return ojson(*on);
    auto now = s.autostart_enabled();
    return ojson(now ? *now : *on);
}

// Takes nothing; answers whether the program starts at login (false when that cannot be told).
Result autostart_enabled(Services& s, const ojson&) {
    if (!s.autostart_enabled) return ojson(false);
    auto now = s.autostart_enabled();
    return ojson(now ? *now : false);
}

// Takes nothing; starts an update check in the background; answers null at once.
Result update_check(Services& s, const ojson&) {
    if (const auto* h = update_handle(s)) updater::check_in_background(*h);
    return ojson(nullptr);
}

// Takes nothing; answers the current `UpdateView`.
Result update_status(Services& s, const ojson&) {
    if (const auto* h = update_handle(s)) return updater::to_json(updater::view(*h));
    return updater::to_json(updater::UpdateView{});
}

// Takes nothing; installs the downloaded update and restarts; answers null, or rejects with the reason.
Result update_install(Services& s, const ojson&) {
    const auto* h = update_handle(s);
    if (!h) return std::unexpected(std::string(no_updater));
    return as_null(updater::install(*h));
}

constexpr CommandEntry table[] = {
    {"snapshot", snapshot},
    {"obs_add", obs_add},
    {"obs_turn_on", obs_turn_on},
    {"set_obs_auto", set_obs_auto},
    {"download_adb", download_adb},
    {"copy_text", copy_text},
    {"reveal_log", reveal_log},
    {"replace_legacy", replace_legacy},
    {"set_autostart", set_autostart},
    {"autostart_enabled", autostart_enabled},
    {"update_check", update_check},
    {"update_status", update_status},
    {"update_install", update_install},
};

// --- start-up helpers --------------------------------------------------------------------------------

// Starts a detached thread named `name`; fails when the system refuses one.
std::expected<void, std::string> start_thread(const char* name, std::function<void()> body) {
    try {
        std::thread([name, body = std::move(body)] {
            pthread_setname_np(pthread_self(), name);
            try {
                body();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s: the thread %s stopped: %s\n", product.c_str(), name, e.what());
            } catch (...) {
                std::fprintf(stderr, "%s: the thread %s stopped\n", product.c_str(), name);
            }
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("could not start the thread ") + name + ": " + e.what());
    }
    return {};
}

// The updater's ways into the application: "update" events, the configured transport, restart.
updater::Handle update_handle_for(shell::App& app, Shared& shared, updater::Updates& updates) {
    return updater::Handle{
        .updates = updates,
        .log = [&shared](const std::string& line) { shared.log.line(line); },
        .release_lock = [&shared] { shared.release(); },
        .package_version = std::string(identity::version),
        .emit =
            [&app](const updater::UpdateView& view) {
                (void)app.emit("update", ojson(updater::to_json(view)));
            },
        .obtain =
            [&app]() {
                const shell::Config& c = app.config();
                return update_transport::obtain(update_transport::settings_for(
                    c.updater.endpoints, c.updater.pubkey, std::string(identity::version), app.executable()));
            },
        .restart = [&app] { app.restart(); },
        .sleep = {},
    };
}

Services services_for(shell::App& app, Shared& shared, updater::Updates& updates) {
    return Services{
        .shared = shared,
        .updates = update_handle_for(app, shared, updates),
        .autostart_enable = [&app] { return app.autostart_enable(); },
        .autostart_disable = [&app] { return app.autostart_disable(); },
        .autostart_enabled = [&app] { return app.autostart_enabled(); },
        .copy_text = [&app](const std::string& text) { return app.copy_text(text); },
        .reveal = [&app](const std::filesystem::path& file) { return app.reveal(file); },
        // The configured platform-tools archive, fetched with the system's trust store.
        .download = adb::DownloadOptions{},
    };
}

}  // namespace

std::span<const CommandEntry> command_table() { return table; }

std::expected<ojson, std::string> dispatch_command(Services& services, std::string_view name,
                                                   const ojson& args) {
    for (const auto& entry : table)
        if (entry.name == name) return entry.handler(services, args);
    return std::unexpected("command " + std::string(name) + " not found");
}

bool started_hidden(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

void run() {
    iphone::raise_descriptor_limit();  // each relayed iPhone client holds four descriptors
    // Created once and never freed: the threads and handlers hold it until the process ends.
    Shared& shared = *new Shared(data_folder());
    const bool hidden = started_hidden(shell::process_arguments());

    auto built = shell::App::build(context::build());
    if (!built) {
        std::fprintf(stderr, "error while building %s: %s\n", product.c_str(), built.error().c_str());
        std::fflush(stderr);
        std::exit(1);
    }
    shell::App& app = *built->release();

    app.single_instance(handle_second_start);
    app.autostart({"--hidden"});
    app.manage(shared);
    auto& updates = app.emplace<updater::Updates>();
    app.emplace<Services>(services_for(app, shared, updates));

    for (const auto& entry : table) {
        const std::string_view name = entry.name;
        app.bind(std::string(name),
                 [name](shell::App& a, const ojson& args) -> std::expected<ojson, std::string> {
                     Services* services = a.state<Services>();
                     if (!services) return std::unexpected(std::string("the program is not ready"));
                     auto result = dispatch_command(*services, name, args);
                     if (!result) return std::unexpected(result.error());
                     return ojson(*result);
                 });
    }
    app.on_setup([&shared, hidden](shell::App& a) { return setup_app(a, shared, hidden); });
    app.on_window_event(handle_window_event);
    app.run([&shared](shell::App& a, const shell::RunEvent& event) { handle_run_event(shared, a, event); });
}

std::expected<void, std::string> setup_app(shell::App& app, Shared& shared, bool hidden) {
    shell::TrayConfig tray;
    tray.id = "main";
    tray.tooltip = product;
    tray.menu = {
        shell::MenuItem{"open", "Open " + product, true, std::nullopt},
        shell::MenuItem{"quit", "Quit", true, std::nullopt},
    };
    tray.menu_on_left_click = false;
    tray.on_menu = handle_menu;
    tray.on_event = handle_tray_click;
    if (app.default_icon()) tray.icon = *app.default_icon();
    if (auto built = app.add_tray(std::move(tray)); !built) return std::unexpected(built.error());

    if (auto started = start_thread("cable-link",
                                    [&app, &shared] {
                                        linker::run(shared,
                                                    [&app](const Snapshot& s) { publish_snapshot(app, s); });
                                    });
        !started)
        return started;
    if (auto started = start_thread("obs", [&shared] { obslink::run(shared); }); !started) return started;

    if (Services* services = app.state<Services>(); services && services->updates)
        updater::start(*services->updates);

    if (!hidden) show_window(app);
    return {};
}

void publish_snapshot(shell::App& app, const Snapshot& snapshot) {
    (void)app.emit("state", ojson(to_json(snapshot)));
    // The tray lives on the main thread; this runs on the link loop's.
    app.dispatch([&app, text = tray_text(snapshot)] {
        if (shell::Tray* tray = app.tray("main")) tray->set_tooltip(text);
    });
}

void show_window(shell::App& app) {
    shell::Window* window = app.window(main_label);
    if (!window) return;
    window->unminimize();
    window->show();
    window->focus();
}

std::string tray_text(const Snapshot& s) {
    const std::string head = product + " · ";
    const auto linked = std::count_if(s.phones.begin(), s.phones.end(),
                                      [](const PhoneView& p) { return p.state == "linked"; });
    if (s.legacy_running) return head + "the old Velmora USB is running";
    if (linked == 1) return head + "1 phone linked";
    if (linked >= 2) return head + std::to_string(linked) + " phones linked";
    if (s.adb_state == "ready" || s.iphone_state == "ready") return head + "waiting for a phone";
    return head + "needs adb";
}

void handle_menu(shell::App& app, const std::string& item_id) {
    if (item_id == "open")
        show_window(app);
    else if (item_id == "quit")
        app.exit(0);
}

void handle_tray_click(shell::Tray& tray, const shell::TrayEvent& event) {
    if (event.kind == shell::TrayEvent::Kind::Click && event.button == shell::MouseButton::Left &&
        event.state == shell::ButtonState::Up)
        show_window(tray.app());
}

void handle_window_event(shell::Window& window, shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
    event.prevent_close = true;
    window.hide();
}

void handle_second_start(shell::App& app, const std::vector<std::string>&, const std::string&) {
    show_window(app);
}

void handle_run_event(Shared& shared, shell::App&, const shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::Exit) shared.release();
}

}  // namespace lib
