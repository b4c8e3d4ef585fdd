// The program's start-up and its shell handlers: the shared state and the application, the tray
// and its menu, the window that only hides on close, the second start, the exit, and the page's
// commands in one name-to-handler table.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adb.h"
#include "shared.h"
#include "shell/shell.h"
#include "updater.h"

namespace lib {

// What the page's commands reach besides their arguments. The program fills it from the
// application's services; tests fill it with their own, so the commands run without a display.
struct Services {
    Shared& shared;
    // The updater's operations; without it the update commands reject.
    std::optional<updater::Handle> updates;
    // Start at login: switch on, switch off, ask; each fails with the service's text.
    std::function<std::expected<void, std::string>()> autostart_enable;
    std::function<std::expected<void, std::string>()> autostart_disable;
    std::function<std::expected<bool, std::string>()> autostart_enabled;
    // Puts text on the clipboard; fails with the service's text.
    std::function<std::expected<void, std::string>(const std::string&)> copy_text;
    // Shows a file in the file manager; fails with the service's text.
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> reveal;
    // Where and how `download_adb` fetches platform-tools.
    adb::DownloadOptions download = {};
};

// A page command: the page's argument object in, its JSON result or a rejection text out.
using Handler = std::expected<ojson, std::string> (*)(Services&, const ojson& args);

// One entry of the command table.
struct CommandEntry {
    std::string_view name;
    Handler handler;
};

// The page's commands, by name; the only names the page can call.
std::span<const CommandEntry> command_table();

// Runs the command `name` (matched exactly) with the page's arguments. An argument that is missing
// or of the wrong type rejects with the bridge's text before the command runs; a name outside the
// table rejects with "command {name} not found".
std::expected<ojson, std::string> dispatch_command(Services& services, std::string_view name,
                                                   const ojson& args);

// Whether the program starts in the tray only: some argument, the program path included, is
// exactly "--hidden".
bool started_hidden(const std::vector<std::string>& args);

// The program: creates the shared state and the application and runs it. Never returns; ends the
// process with status 1 and "error while building Velmora for OBS: …" when the application cannot
// be built (no display, for one).
[[noreturn]] void run();

// The setup hook: tray "main" with its menu, the threads "cable-link" and "obs", the updater, and
// the window unless `hidden`. Fails when the tray or a thread cannot be made.
std::expected<void, std::string> setup_app(shell::App& app, Shared& shared, bool hidden);

// Sends a changed snapshot to the page as "state" and into the tray tooltip; failures are
// ignored. Called on the link loop's thread.
void publish_snapshot(shell::App& app, const Snapshot& snapshot);

// Brings the window "main" to the front: unminimized, shown, focused. Nothing without it.
void show_window(shell::App& app);

// The tray tooltip for a snapshot.
std::string tray_text(const Snapshot& snapshot);

// Tray menu: "open" shows the window, "quit" exits with 0, anything else is ignored.
void handle_menu(shell::App& app, const std::string& item_id);

// A left click on the tray icon (on release) shows the window; other tray events are ignored.
void handle_tray_click(shell::Tray& tray, const shell::TrayEvent& event);

// Closing the window only hides it; other window events are ignored.
void handle_window_event(shell::Window& window, shell::WindowEvent& event);

// A second start of the program shows the window; its arguments and folder are ignored.
void handle_second_start(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

// At exit, gives the old helper's lock directory back; other run events are ignored.
void handle_run_event(Shared& shared, shell::App& app, const shell::RunEvent& event);

}  // namespace lib
