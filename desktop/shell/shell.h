// Our small application shell on GTK 3 and WebKitGTK 4.1: one window showing the compiled-in page
// from the app's own origin, the page bridge (`bind` commands, `emit` events), managed state, a tray
// icon, single instance, start at login, clipboard and file-manager reveal. It knows nothing of what
// the application does.
//
// The window shows the app's own documents only: every navigation to another origin (a link, a
// script, a dropped address) is refused and the page stays; no new window opens.
//
// The page sees one frozen global, `window.__SHELL__`, installed before any page script runs:
//   __SHELL__.invoke(name, args = {})  -> Promise: resolves with the command's JSON result, rejects
//                                         with a text (unknown name, refused caller, bad argument,
//                                         or the command's own error)
//   __SHELL__.listen(name, handler)    -> Promise of a function that removes the handler; the
//                                         handler receives the event's JSON payload
//
// Threads: everything runs on the main (GTK) thread except `dispatch`, `emit` and `exit`, which any
// thread may call; `dispatch` is the only way from another thread to GTK.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "autostart.h"
#include "config.h"
#include "json.h"

namespace shell {

class App;
class Window;
class Tray;
namespace detail {
struct Access;  // the shell's own files reach the insides through it (shell_impl.h)
}

// A page command: the page's argument object in (always a JSON object), a JSON result or a
// rejection text out. Runs on the main thread; an exception it throws becomes a rejection.
using Command = std::function<std::expected<ojson, std::string>(App&, const ojson& args)>;

// Events of the running application.
struct RunEvent {
    enum class Kind {
        Ready,  // the setup hook has run, the event loop is running
        Exit,   // the event loop has ended; the process ends (or restarts) right after
    };
    Kind kind = Kind::Ready;
    int code = 0;  // for Exit: the exit code
};

// Events of a window; for CloseRequested the handler may set `prevent_close` to keep it open.
struct WindowEvent {
    enum class Kind { CloseRequested, Focused, Unfocused };
    Kind kind = Kind::CloseRequested;
    bool prevent_close = false;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

// A pointer event on the tray icon. The GtkStatusIcon fallback reports left and right clicks, on
// release; an AppIndicator reports none (the desktop opens its menu on a click).
struct TrayEvent {
    enum class Kind { Click };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

// One entry of the tray menu.
struct MenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
    std::optional<std::string> accelerator;  // GTK accelerator text such as "<Control>q"
};

// A tray icon to build.
struct TrayConfig {
    std::string id;
    std::string tooltip;
    std::vector<MenuItem> menu;
    bool menu_on_left_click = true;  // GtkStatusIcon only; AppIndicator always opens the menu
    std::function<void(App&, const std::string& item_id)> on_menu;
    std::function<void(Tray&, const TrayEvent&)> on_event;
    std::optional<Icon> icon;
};

// Called once on the main thread when the event loop is ready; an error ends the program
// (exit code 1, after the Exit run event).
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
// A second start of the program: its arguments (program path first) and working directory.
using SecondStartHandler =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;
using WindowHandler = std::function<void(Window&, WindowEvent&)>;
using RunHandler = std::function<void(App&, const RunEvent&)>;

// Choices that are values rather than configuration: test hosts set them, the product keeps the
// defaults.
struct Options {
    // Tray libraries tried in order with dlopen; none found means the GtkStatusIcon fallback.
    std::vector<std::string> indicator_libraries = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
    // Lets WebKitWebDriver drive the window's view (web context automation, a view controlled by
    // automation handed to the session). Only the test host turns it on.
    bool automation = false;
};

// The one window with its web view.
class Window {
  public:
    // The label the configuration gives it ("main").
    const std::string& label() const;
    // Maps the window, making its web view and page the first time (GTK operations do not fail;
    // none of these report anything).
    void show();
    // Unmaps the window; the page and its state stay.
    void hide();
    // Takes the window out of the minimized state.
    void unminimize();
    // Raises the window and gives it the keyboard focus; shows it (and makes the page) if hidden.
    void focus();
    // Whether the window is shown.
    bool is_visible() const;
    // Inner size in logical pixels.
    std::pair<int, int> size() const;
    // The application the window belongs to.
    App& app();

    struct Impl;
    explicit Window(std::unique_ptr<Impl> impl);
    ~Window();

  private:
    friend struct detail::Access;
    std::unique_ptr<Impl> impl_;
};

// A built tray icon.
class Tray {
  public:
    // The id it was built with.
    const std::string& id() const;
    // Sets the tooltip (AppIndicator: the item's title, which desktops show as its tooltip).
    void set_tooltip(const std::string& text);
    // The tooltip last set.
    const std::string& tooltip() const;
    // True when an AppIndicator carries the icon, false for the GtkStatusIcon fallback.
    bool is_indicator() const;
    // The application the icon belongs to.
    App& app();

    struct Impl;
    explicit Tray(std::unique_ptr<Impl> impl);
    ~Tray();

  private:
    friend struct detail::Access;
    std::unique_ptr<Impl> impl_;
};

// The application: built once from the configuration, then run; lives until the process ends.
class App {
  public:
    // Opens the display and creates the window (hidden unless the configuration shows it). Its
    // web view, web context and page are made the first time the window is shown and kept from
    // then on; until then no web process runs and events are dropped. Fails when there is no
    // display ("cannot open the display …") or the configuration has no page document.
    static std::expected<std::unique_ptr<App>, std::string> build(Config config, Options options = {});
    ~App();

    // --- before `run` -------------------------------------------------------------------------
    // Makes a second start hand over to this one: the second process calls `handler` here with
    // its arguments and exits with status 0. Without a session bus the program runs on its own.
    void single_instance(SecondStartHandler handler);
    // Start at login launches this executable (or the AppImage it runs from, `paths::appimage`) with
    // `launch_args`.
    void autostart(std::vector<std::string> launch_args);
    // Keeps a reference to state that commands find by its type (not owned).
    template <class T>
    void manage(T& state) {
        manage_raw(std::type_index(typeid(T)), &state, nullptr);
    }
    // Creates state owned by the application, found by its type.
    template <class T, class... A>
    T& emplace(A&&... args) {
        T* p = new T(std::forward<A>(args)...);
        manage_raw(std::type_index(typeid(T)), p, [](void* v) { delete static_cast<T*>(v); });
        return *p;
    }
    // Makes `name` callable from the page; binding a name again replaces its handler.
    void bind(std::string name, Command handler);
    // The hook `run` calls once the event loop is ready.
    void on_setup(SetupHook hook);
    // Receives the window's events (close requests, focus changes).
    void on_window_event(WindowHandler handler);

    // Runs the event loop: registers the single instance (a second instance forwards its
    // arguments and ends here with the first one's status), shows the window if the
    // configuration says so, calls the setup hook, then serves until `exit`. Sends Ready and Exit
    // to `handler`. Never returns.
    [[noreturn]] void run(RunHandler handler);

    // --- any thread ---------------------------------------------------------------------------
    // Runs `task` on the main thread soon (g_idle_add); a task still queued at exit is dropped.
    void dispatch(std::function<void()> task);
    // Sends an event to every listener of the page, delivered on the main thread, to the app's
    // own document only; dropped while there is no page yet (the page asks for the current state
    // when it starts). Fails only for an empty name.
    std::expected<void, std::string> emit(std::string_view event, const ojson& payload);
    // Ends the event loop; the Exit run event follows, then the process ends with `code`.
    void exit(int code);
    // Like `exit(0)`, but the process then replaces itself with the executable (or the AppImage it
    // runs from) run with the same arguments.
    void restart();

    // --- main thread --------------------------------------------------------------------------
    // The state registered for type T, or null.
    template <class T>
    T* state() const {
        return static_cast<T*>(state_raw(std::type_index(typeid(T))));
    }
    // The window with this label, or null.
    Window* window(std::string_view label);
    // Builds a tray icon; fails for an id in use. Without an AppIndicator library the
    // GtkStatusIcon fallback is used (with one line on stderr saying so).
    std::expected<Tray*, std::string> add_tray(TrayConfig config);
    // The tray icon with this id, or null.
    Tray* tray(std::string_view id);
    // The application's default window icon (the configuration's), if it has one.
    const std::optional<Icon>& default_icon() const;
    // The configuration the application was built from.
    const Config& config() const;
    // The running executable (resolved once at build), the one restart and start at login use
    // unless it runs from an AppImage (`paths::appimage`).
    const std::filesystem::path& executable() const;

    // Puts text on the desktop's clipboard, kept there after the program ends where the desktop
    // stores clipboards; fails without a display.
    std::expected<void, std::string> copy_text(const std::string& text);
    // Shows a file selected in the desktop's file manager (org.freedesktop.FileManager1), or
    // else opens its folder; fails with the reason when neither works.
    std::expected<void, std::string> reveal(const std::filesystem::path& file);
    // Start at login; fail with the reason (also when `autostart` was not called).
    std::expected<void, std::string> autostart_enable();
    std::expected<void, std::string> autostart_disable();
    std::expected<bool, std::string> autostart_enabled();

    struct Impl;

  private:
    friend struct detail::Access;
    App();
    void manage_raw(std::type_index type, void* value, void (*destroy)(void*));
    void* state_raw(std::type_index type) const;
    std::unique_ptr<Impl> impl_;
};

// This process's arguments from /proc/self/cmdline, program path first; empty if unreadable.
std::vector<std::string> process_arguments();

// Argument helpers for commands: the value of `key` in the argument object, or the bridge's
// rejection text ("invalid args `key` for command `name`: …") when it is missing or of another
// type. `arg_u8` takes only a JSON integer from 0 to 255.
std::expected<bool, std::string> arg_bool(const ojson& args, std::string_view command, std::string_view key);
std::expected<std::uint8_t, std::string> arg_u8(const ojson& args, std::string_view command,
                                                std::string_view key);
std::expected<std::string, std::string> arg_string(const ojson& args, std::string_view command,
                                                   std::string_view key);

}  // namespace shell
