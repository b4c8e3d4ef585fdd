// The shell's insides, shared by its source files only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>  // types only: the functions come from WebKitApi

#include <atomic>
#include <map>
#include <set>
#include <typeindex>

#include "shell.h"

namespace shell {

struct WebKitApi;

// The AppIndicator functions, resolved from whichever library dlopen found.
struct IndicatorApi {
    void* library = nullptr;
    std::string name;
    void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
    void (*set_status)(void* indicator, int status) = nullptr;
    void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
    void (*set_title)(void* indicator, const char* title) = nullptr;
    void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
    void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
};

struct Window::Impl {
    App* app = nullptr;
    std::string label;
    GtkWindow* gtk = nullptr;
    WebKitWebView* view = nullptr;  // null until the window is first shown
    WebKitUserContentManager* content = nullptr;
};

struct Tray::Impl {
    App* app = nullptr;
    TrayConfig config;
    std::string tooltip;
    GtkMenu* menu = nullptr;
    void* indicator = nullptr;             // AppIndicator*, when a library was found
    GtkStatusIcon* status_icon = nullptr;  // the fallback otherwise
};

struct App::Impl {
    Config config;
    Options options;
    std::vector<std::string> args;
    std::filesystem::path exe;
    GApplication* gapp = nullptr;
    const WebKitApi* webkit = nullptr;        // loaded with the web context
    WebKitWebContext* web_context = nullptr;  // made with the page (or at build for automation)
    std::unique_ptr<Window> window;
    std::vector<std::unique_ptr<Tray>> trays;
    std::map<std::string, Command, std::less<>> commands;
    std::set<std::string, std::less<>> command_names;
    std::map<std::type_index, std::pair<void*, void (*)(void*)>> states;
    SetupHook setup;
    std::optional<SecondStartHandler> second_start;
    WindowHandler on_window;
    RunHandler on_run;
    std::optional<std::vector<std::string>> autostart_args;
    bool primary = false;
    bool clipboard_used = false;
    std::atomic<int> exit_code{0};
    std::atomic<bool> restart{false};
    std::optional<IndicatorApi> indicator;  // looked up on the first tray
    bool indicator_looked_up = false;
    std::string runtime_dir;  // where tray icons are written for AppIndicator
};

namespace detail {
// The one door to the insides of the public types.
struct Access {
    static Window::Impl& of(Window& w) { return *w.impl_; }
    static Tray::Impl& of(Tray& t) { return *t.impl_; }
    static App::Impl& of(App& a) { return *a.impl_; }
};
}  // namespace detail

// The GTK window and web view, the tray's menu and icon, the application's state.
inline Window::Impl& impl(Window& w) { return detail::Access::of(w); }
inline Tray::Impl& impl(Tray& t) { return detail::Access::of(t); }
inline App::Impl& impl(App& a) { return detail::Access::of(a); }

// The icon as a pixbuf (owned by the caller), or null when its size does not match its bytes.
GdkPixbuf* icon_pixbuf(const Icon& icon);

// The JavaScript that defines `window.__SHELL__`, run at document start in the top frame of the
// app's own documents.
std::string bridge_script();
// Loads the engine and makes the web context with the app's scheme, once: with the page, or at
// build under automation. False (with the reason on stderr) when the engine cannot be loaded.
bool make_web_context(App::Impl& a);
// The window's web view with the bridge, the navigation policy and the page, made on the first
// showing and kept; does nothing once made.
void make_page(App::Impl& a);
// Reads the desktop portal's colour scheme and keeps GTK's dark-theme preference in step with it.
void follow_colour_scheme();
// The first AppIndicator library of `names` that loads with all its functions.
std::optional<IndicatorApi> load_indicator(const std::vector<std::string>& names);

}  // namespace shell
