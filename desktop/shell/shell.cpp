/*
 * Runs a GTK application with one window whose page, shown by WebKit, comes from the embedded
 * files and calls bound C++ handlers. App::build checks the configuration, opens the display and
 * makes the window without a view; the first show or focus has make_page create the web context
 * and the view. Page calls arrive in on_script_message, pass check_call and reach a handler, while
 * emit sends events the other way through the main loop. App::run does not return: the process
 * ends in finish or at an _exit. The callbacks share one App::Impl, so it has to outlive them.
 */
#include "shell.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "page.h"
#include "paths.h"
#include "shell_impl.h"
#include "webkit_api.h"

namespace shell {

namespace fs = std::filesystem;

// --- small helpers ---------------------------------------------------------------------------------

std::vector<std::string> process_arguments() {
    // The kernel ends each argument with a zero byte. Splitting by position keeps empty arguments:
    // "a\0\0b\0" gives "a", "" and "b". If the file cannot be read the list is empty, and build,
    // run and finish all allow for that.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

namespace {

std::string args_error(std::string_view command, std::string_view key, std::string_view why) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(why);
}

// The pointer leads into args and is valid no longer than args is. Null stands for a missing key
// and for args that are no object; a key holding JSON null gives a pointer, so the callers report
// a wrong type, not a missing key.
const ojson* arg(const ojson& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// JSON text safe to put into a script: ASCII only, damaged UTF-8 replaced instead of throwing.
std::string script_json(const ojson& j) { return j.dump(-1, ' ', true, ojson::error_handler_t::replace); }

// Delivers an event to the bridge's listeners, checked in the document itself: a document of
// another origin gets nothing even if it defines a receiver of its own. `location`'s parts cannot
// be replaced by a page.
std::string event_script(const std::string& own_origin, std::string_view event, const std::string& payload) {
    // The origin and the name are written as JSON strings, so quotes in them cannot end the
    // literals of the script. payload is inserted as it stands and must already be JSON text,
    // which emit gets from script_json. A document without the bridge fails the typeof test and
    // ignores the event.
    return "(() => { if (location.protocol + '//' + location.host !== " + script_json(ojson(own_origin)) +
           ") return; const deliver = window.__SHELL_EVENT__; if (typeof deliver === 'function') deliver(" +
           script_json(ojson(std::string(event))) + ", " + payload + "); })();";
}

}  // namespace

std::expected<bool, std::string> arg_bool(const ojson& args, std::string_view command, std::string_view key) {
    const ojson* v = arg(args, key);
    if (!v) return std::unexpected(args_error(command, key, "missing required key " + std::string(key)));
    if (!v->is_boolean()) return std::unexpected(args_error(command, key, "expected a boolean"));
    return v->get<bool>();
}

std::expected<std::uint8_t, std::string> arg_u8(const ojson& args, std::string_view command,
                                                std::string_view key) {
    const ojson* v = arg(args, key);
    if (!v) return std::unexpected(args_error(command, key, "missing required key " + std::string(key)));
    // The range is tested at 64 bits before the cast, so 256 is refused instead of wrapping to 0.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 255)
        return static_cast<std::uint8_t>(v->get<std::uint64_t>());
    // Takes integers stored as signed, such as one built from a C++ int. An unsigned value above
    // 255 also gets here, because is_number_integer holds for it, and fails the range again. A
    // fraction such as 5.0 is a float and fails both tests.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 255)
        return static_cast<std::uint8_t>(v->get<std::int64_t>());
    return std::unexpected(args_error(command, key, "expected an integer from 0 to 255"));
}

std::expected<std::string, std::string> arg_string(const ojson& args, std::string_view command,
                                                   std::string_view key) {
    const ojson* v = arg(args, key);
    if (!v) return std::unexpected(args_error(command, key, "missing required key " + std::string(key)));
    if (!v->is_string()) return std::unexpected(args_error(command, key, "expected a string"));
    return v->get<std::string>();
}

// --- the bridge --------------------------------------------------------------------------------------

std::string bridge_script() {
    // A second run in the same document returns at the first test, so registered listeners stay.
    // In invoke the round trip through JSON drops functions and undefined members and throws on a
    // cycle, which the catch turns into a rejection. listen wraps the handler in a new entry, so
    // one function can be registered twice and each returned function removes just its own entry.
    // deliver walks a copy of the set, so handlers may add or remove listeners meanwhile, and one
    // that throws does not stop the rest.
    return R"JS((() => {
  'use strict';
  if (window.__SHELL__) return;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shell;
  const listeners = new Map();
  const text = (e) => typeof e === 'string' ? e
    : (e && typeof e.message === 'string') ? e.message : String(e);
  const invoke = (name, args) => {
    try {
      if (typeof name !== 'string') return Promise.reject('invoke needs a command name');
      if (args === undefined || args === null) args = {};
      if (typeof args !== 'object' || Array.isArray(args))
        return Promise.reject('invalid args for command ' + name + ': expected an object');
      if (!port) return Promise.reject('the page bridge is not available');
      // Plain JSON data only: what cannot be sent is refused here, so no promise is left hanging.
      args = JSON.parse(JSON.stringify(args));
      return port.postMessage({ name, args }).then((v) => v, (e) => { throw text(e); });
    } catch (e) {
      return Promise.reject(text(e));
    }
  };
  const listen = (name, handler) => {
    if (typeof name !== 'string' || typeof handler !== 'function')
      return Promise.reject('listen needs an event name and a function');
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = { handler };
    listeners.get(name).add(entry);
    return Promise.resolve(() => { const s = listeners.get(name); if (s) s.delete(entry); });
  };
  const deliver = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try { entry.handler(payload); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__SHELL__', {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__SHELL_EVENT__', {
    value: deliver, writable: false, configurable: false, enumerable: false });
})();
)JS";
}

namespace {

ojson parse_message(const WebKitApi& wk, JSCValue* value) {
    // A null text gives JSON null, and text that does not parse gives a discarded value, since
    // exceptions are switched off in parse. Neither is an object, so on_script_message answers
    // both as an invalid call.
    char* text = wk.jsc_value_to_json(value, 0);
    if (!text) return ojson();
    ojson j = ojson::parse(text, nullptr, false);
    g_free(text);
    return j;
}

// Answers one invoke of the page. Each path gives the reply one value or one error and returns
// TRUE, which tells WebKit that the reply is dealt with; an unanswered one would leave the page's
// promise pending. The handler runs on the main loop's thread, so a slow one holds up the window
// too.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* w = static_cast<Window::Impl*>(data);
    App::Impl& app = impl(*w->app);
    const WebKitApi& wk = *app.webkit;
    // The origin comes from the view's address and not from the message, so the page has no say in
    // it. A null address becomes an empty origin, which check_call refuses.
    const char* uri = wk.webkit_web_view_get_uri(w->view);
    const std::string origin = origin_of(uri ? uri : "");

    const ojson message = parse_message(wk, value);
    if (!message.is_object() || !message.contains("name") || !message["name"].is_string() ||
        !message.contains("args") || !message["args"].is_object()) {
        wk.webkit_script_message_reply_return_error_message(
            reply, "invalid call: expected a command name and an argument object");
        return TRUE;
    }
    const std::string name = message["name"].get<std::string>();
    if (auto allowed =
            check_call(app.command_names, app.config.grant, app_origin(app.config), name, w->label, origin);
        !allowed) {
        wk.webkit_script_message_reply_return_error_message(reply, allowed.error().c_str());
        return TRUE;
    }
    std::expected<ojson, std::string> result = std::unexpected(std::string("command ") + name + " failed");
    // The lookup is used without a test for end(): bind enters a name in both command_names and
    // commands, and check_call has just found it in the first. Exceptions are caught here because
    // they must not unwind through the C frames of the signal.
    try {
        // Copy the handler: a command may bind names itself.
        Command command = app.commands.find(name)->second;
        result = command(*w->app, message["args"]);
    } catch (const std::exception& e) {
        result = std::unexpected(std::string("command ") + name + " failed: " + e.what());
    } catch (...) {
        result = std::unexpected(std::string("command ") + name + " failed");
    }
    if (!result) {
        wk.webkit_script_message_reply_return_error_message(reply, result.error().c_str());
        return TRUE;
    }
    // This is outside the try block; script_json replaces broken UTF-8 instead of throwing, so
    // stray bytes in a handler's text still give an answer.
    JSCValue* answer =
        wk.jsc_value_new_from_json(wk.jsc_value_get_context(value), script_json(*result).c_str());
    if (!answer) {
        wk.webkit_script_message_reply_return_error_message(reply, "the command's result could not be sent");
        return TRUE;
    }
    wk.webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

// Serves the compiled-in page files at the app's origin.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    const WebKitApi& wk = *app->webkit;
    const char* raw = wk.webkit_uri_scheme_request_get_path(request);
    // Page keys are plain text while the path is percent-encoded: "/a%20b.js" must become "/a
    // b.js" before the lookup. A broken escape or an encoded zero byte gives null, answered below
    // as 404 without a lookup.
    char* path = g_uri_unescape_string(raw ? raw : "/", nullptr);
    Response r;
    if (path) {
        r = serve(app->config, path);
        g_free(path);
    } else {
        r.status = 404;
        r.content_type = "text/plain";
    }
    // g_bytes_new copies the body. WebKit may read the stream after this function has returned,
    // when r is gone.
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        wk.webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    wk.webkit_uri_scheme_response_set_status(response, r.status, r.status == 200 ? "OK" : "Not Found");
    wk.webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = wk.soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    wk.soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
    if (r.csp) wk.soup_message_headers_append(headers, "Content-Security-Policy", r.csp->c_str());
    wk.webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    wk.webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop our own references; the objects still in use are held by those that use them.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The view exists once make_page has run, so the window is shown before its view is read. The
// driver is given the window's one view, not a new one.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    if (!app->window) return nullptr;
    app->window->show();
    return impl(*app->window).view;
}

}  // namespace

// --- the window ----------------------------------------------------------------------------------------

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;
const std::string& Window::label() const { return impl_->label; }
// The page is made before the widget is shown. make_page does nothing when there is a view
// already, so hiding and showing again keeps the loaded page and its state.
void Window::show() {
    make_page(impl(*impl_->app));
    gtk_widget_show(GTK_WIDGET(impl_->gtk));
}
void Window::hide() { gtk_widget_hide(GTK_WIDGET(impl_->gtk)); }
void Window::unminimize() { gtk_window_deiconify(impl_->gtk); }
void Window::focus() {
    // Presenting a hidden window shows it.
    make_page(impl(*impl_->app));
    gtk_window_present(impl_->gtk);
}
bool Window::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(impl_->gtk)); }
std::pair<int, int> Window::size() const {
    int w = 0, h = 0;
    gtk_window_get_size(impl_->gtk, &w, &h);
    return {w, h};
}
App& Window::app() { return *impl_->app; }

namespace {

// The event goes by reference: a handler can set prevent_close in it, and on_delete reads the
// field afterwards. A handler that throws does not undo what it had set before.
void send_window_event(Window* window, WindowEvent& event) {
    App::Impl& app = impl(window->app());
    if (!app.on_window) return;
    try {
        app.on_window(*window, event);
    } catch (...) {
        // A handler's failure must not take the window down with it.
    }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    send_window_event(window, event);
    // TRUE on both paths stops GTK's default handler, which would destroy the window while
    // impl_->gtk still points to it. With prevent_close the window stays as the handler left it,
    // for example hidden.
    if (event.prevent_close) return TRUE;
    // The only window goes: so does the application.
    window->app().exit(0);
    return TRUE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event{WindowEvent::Kind::Focused};
    send_window_event(static_cast<Window*>(data), event);
    // The event is just observed; FALSE lets GTK's own focus handling go on.
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event{WindowEvent::Kind::Unfocused};
    send_window_event(static_cast<Window*>(data), event);
    return FALSE;
}

}  // namespace

// Pixels are four bytes each in rows without padding, so a 2 by 3 icon must hold 2 * 3 * 4 = 24
// bytes. Another length gives null, because the pixbuf trusts the sizes and would read past
// shorter data. The cast comes first so that the product is computed in size_t and not in int. The
// caller owns the returned reference.
GdkPixbuf* icon_pixbuf(const Icon& icon) {
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
        return nullptr;
    // The pixels are copied and the pixbuf holds the copy, so it does not depend on icon
    // afterwards.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                  icon.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

// --- the page ------------------------------------------------------------------------------------------

namespace {

// Only the app's own documents: a link, a script, a drop or a redirect that would take the view
// to any other address is refused, and the page stays; no new windows are opened.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    const auto* a = static_cast<const App::Impl*>(data);
    const WebKitApi& wk = *a->webkit;
    const char* uri = nullptr;
    // Returning TRUE says the decision was made here, FALSE leaves it to WebKit's default. A
    // navigation is judged by the address it asks for, and the main document's response once more
    // by the address it came from.
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action = wk.webkit_navigation_policy_decision_get_navigation_action(
                reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
            uri = wk.webkit_uri_request_get_uri(wk.webkit_navigation_action_get_request(action));
            break;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            wk.webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = reinterpret_cast<WebKitResponsePolicyDecision*>(decision);
            // Responses for other parts of the page, such as images and scripts, are left to
            // WebKit's default.
            if (!wk.webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
            uri = wk.webkit_uri_response_get_uri(wk.webkit_response_policy_decision_get_response(response));
            break;
        }
        default:
            return FALSE;
    }
    // A missing address is taken as empty, which has no origin and is therefore refused.
    if (is_own_document(app_origin(a->config), uri ? uri : "")) return FALSE;
    wk.webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace

// Makes the context once; later calls return at the first line. When the library cannot be loaded
// nothing is stored, so the next call asks webkit_api again. The callbacks get the address of a,
// which must not move while the context lives.
bool make_web_context(App::Impl& a) {
    if (a.web_context) return true;
    if (!a.webkit) {
        auto api = webkit_api();
        if (!api) {
            std::fprintf(stderr, "%s: %s\n", a.config.product_name.c_str(), api.error().c_str());
            return false;
        }
        a.webkit = *api;
    }
    const WebKitApi& wk = *a.webkit;
    // The web and network processes measure their own footprint every 30 s by reading
    // /proc/self/smaps whole, tens of milliseconds each time, to trim caches near a limit that one
    // small page never comes close to: once an hour is plenty.
    WebKitMemoryPressureSettings* pressure = wk.webkit_memory_pressure_settings_new();
    wk.webkit_memory_pressure_settings_set_poll_interval(pressure, 3600);
    // This covers the network process and counts for data managers made afterwards, so it has to
    // come before the context is created. The property given to the context covers the web
    // processes.
    wk.webkit_website_data_manager_set_memory_pressure_settings(pressure);
    // The app's origin as a custom scheme, secure so the page is a secure context.
    a.web_context = reinterpret_cast<WebKitWebContext*>(
        g_object_new(wk.webkit_web_context_get_type(), "memory-pressure-settings", pressure, nullptr));
    wk.webkit_memory_pressure_settings_free(pressure);
    wk.webkit_web_context_register_uri_scheme(a.web_context, a.config.scheme.c_str(), on_scheme_request, &a,
                                              nullptr);
    WebKitSecurityManager* security = wk.webkit_web_context_get_security_manager(a.web_context);
    wk.webkit_security_manager_register_uri_scheme_as_secure(security, a.config.scheme.c_str());
    if (a.options.automation) {
        wk.webkit_web_context_set_automation_allowed(a.web_context, TRUE);
        // Two signals in a row: the context announces a session, and the session later asks for a
        // view. The second can be connected only once the session exists, hence from inside the
        // first.
        g_signal_connect(a.web_context, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                             auto* impl = static_cast<App::Impl*>(data);
                             const WebKitApi& wk = *impl->webkit;
                             WebKitApplicationInfo* info = wk.webkit_application_info_new();
                             wk.webkit_application_info_set_name(info, impl->config.product_name.c_str());
                             wk.webkit_automation_session_set_application_info(session, info);
                             wk.webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(on_automation_create_view), impl);
                         }),
                         &a);
    }
    return true;
}

// Builds the view and starts loading, called from show, focus and thereby from automation. It runs
// once: a present view ends it at the first line. If the engine fails, view stays null and the
// next showing tries again.
void make_page(App::Impl& a) {
    if (!a.window || impl(*a.window).view) return;
    // Without the engine the window shows empty; the reason went to stderr.
    if (!make_web_context(a)) return;
    const WebKitApi& wk = *a.webkit;
    Window::Impl& w = impl(*a.window);
    const std::string own = app_origin(a.config);

    // The bridge goes into the app's own documents only.
    w.content = wk.webkit_user_content_manager_new();
    const std::string script = bridge_script();
    const std::string pattern = own + "/*";
    const gchar* const allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* user_script =
        wk.webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    wk.webkit_user_content_manager_add_script(w.content, user_script);
    wk.webkit_user_script_unref(user_script);
    // The name "shell" also stands in the signal detail below and in the bridge script as
    // messageHandlers.shell. All three must agree, or invoke finds no port or its calls reach no
    // handler.
    wk.webkit_user_content_manager_register_script_message_handler_with_reply(w.content, "shell", nullptr);
    g_signal_connect(w.content, "script-message-with-reply-received::shell", G_CALLBACK(on_script_message),
                     &w);

    WebKitSettings* settings = wk.webkit_settings_new();
    wk.webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The context, the content manager and the automation flag can be given to a view only at
    // construction, so they must be ready by now.
    w.view = reinterpret_cast<WebKitWebView*>(g_object_new(
        wk.webkit_web_view_get_type(), "web-context", a.web_context, "user-content-manager", w.content,
        "settings", settings, "is-controlled-by-automation", a.options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &a);
    if (a.options.automation)
        // The driver ends its session by closing the view: the host ends with it.
        g_signal_connect(w.view, "close",
                         G_CALLBACK(+[](WebKitWebView*, gpointer data) { static_cast<App*>(data)->exit(0); }),
                         w.app);
    // The new view starts with a floating reference, which the container takes over; w.view is a
    // plain pointer that does not keep it alive.
    gtk_container_add(GTK_CONTAINER(w.gtk), GTK_WIDGET(w.view));
    gtk_widget_show(GTK_WIDGET(w.view));
    // check_config has already served this same path once, so the document is known to be there.
    // The policy handler is connected before the load, so this first navigation is judged by it
    // too.
    const std::string url = own + "/" + a.config.window.url;
    wk.webkit_web_view_load_uri(w.view, url.c_str());
}

// --- the application ---------------------------------------------------------------------------------

App::App() : impl_(std::make_unique<Impl>()) {}

// A null destroy function means there is nothing to call for that value. Since run does not
// return, this destructor is reached by an App that is dropped without being run.
App::~App() {
    for (auto& [type, entry] : impl_->states)
        if (entry.second) entry.second(entry.first);
}

namespace {

std::expected<void, std::string> check_config(const Config& config) {
    // A trial request that decompresses the start document, so a missing or damaged one is
    // reported before a display is opened and not as an empty window later.
    if (serve(config, "/" + config.window.url).status != 200)
        return std::unexpected("the page document " + config.window.url + " is not among the page files");
    // g_application_new in run refuses an invalid id and gives no application, which would be too
    // late to report.
    if (!g_application_id_is_valid(config.identifier.c_str()))
        return std::unexpected("the identifier " + config.identifier + " is not a valid application id");
    return {};
}

std::expected<void, std::string> open_display(const Config& config) {
    // Set before GTK starts, because GDK derives the window class from the program name then.
    if (!config.package.name.empty()) g_set_prgname(config.package.name.c_str());
    // GLib expects the application name to be set once per process, so a name that is already
    // right is left alone, as with a second App in one process.
    if (g_strcmp0(g_get_application_name(), config.product_name.c_str()) != 0)
        g_set_application_name(config.product_name.c_str());
    // The checking variant returns false without a display, where gtk_init would end the process,
    // so build can hand the reason to its caller.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(display && *display
                                   ? "cannot open the display " + std::string(display)
                                   : std::string("cannot open the display: DISPLAY is not set"));
    }
    return {};
}

void quiet_engine() {
    // Without compositing WebKit also skips bringing up EGL, here and in the web process, which
    // under software GL (Xvfb, many virtual machines) costs a few tenths of a second before the
    // first frame; one plain page draws as fast without it. Set here, before any thread of the
    // program runs, so the web process made later inherits it; a value the user set stays.
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    // The engine's own memory-pressure monitor reads /proc/meminfo every second or so from a
    // thread of this process for as long as a web context lives; one small page has nothing to
    // give back under pressure.
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
}

// The window alone: its web view, and with it the web process, comes with the first showing.
std::unique_ptr<Window> make_window(App& app, const Config& config) {
    auto w = std::make_unique<Window::Impl>();
    w->app = &app;
    w->label = config.window.label;
    w->gtk = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(w->gtk, config.window.title.c_str());
    // The configuration holds sizes as doubles and GTK wants whole pixels: lround turns 799.6 into
    // 800, where a bare cast would give 799.
    gtk_window_set_default_size(w->gtk, static_cast<int>(std::lround(config.window.width)),
                                static_cast<int>(std::lround(config.window.height)));
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(config.window.min_width));
    hints.min_height = static_cast<int>(std::lround(config.window.min_height));
    gtk_window_set_geometry_hints(w->gtk, nullptr, &hints, GDK_HINT_MIN_SIZE);
    // An icon that icon_pixbuf refuses is left out, and the window is made all the same.
    if (config.default_icon)
        if (GdkPixbuf* pixbuf = icon_pixbuf(*config.default_icon)) {
            gtk_window_set_default_icon(pixbuf);
            gtk_window_set_icon(w->gtk, pixbuf);
            g_object_unref(pixbuf);
        }
    // Saved because w is moved from on the next line. The signals get the address of the Window
    // object itself, which stays the same when the unique_ptr is passed on to the App.
    GtkWindow* gtk = w->gtk;
    auto window = std::make_unique<Window>(std::move(w));
    g_signal_connect(gtk, "delete-event", G_CALLBACK(on_delete), window.get());
    g_signal_connect(gtk, "focus-in-event", G_CALLBACK(on_focus_in), window.get());
    g_signal_connect(gtk, "focus-out-event", G_CALLBACK(on_focus_out), window.get());
    return window;
}

}  // namespace

std::expected<std::unique_ptr<App>, std::string> App::build(Config config, Options options) {
    if (auto checked = check_config(config); !checked) return std::unexpected(checked.error());
    if (auto opened = open_display(config); !opened) return std::unexpected(opened.error());

    std::unique_ptr<App> app(new App());
    Impl& a = *app->impl_;
    // From here on config is moved from; what follows must read a.config.
    a.config = std::move(config);
    a.options = std::move(options);
    a.args = process_arguments();
    std::error_code ec;
    // Read at the start and kept for restart and autostart: once the program file is replaced on
    // disk, Linux adds " (deleted)" to the link's target. If the link cannot be read, the first
    // argument stands in, which may be a relative path.
    a.exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec && !a.args.empty()) a.exe = a.args.front();

    quiet_engine();
    // A WebDriver session asks for the context as soon as the process runs: the test host's view
    // context is made now. The product makes it with the page, on the first showing.
    if (a.options.automation) make_web_context(a);

    // The window keeps a pointer to the App. The App is on the heap, so returning the unique_ptr
    // does not change its address.
    a.window = make_window(*app, a.config);
    follow_colour_scheme();
    return app;
}

// Also decides how run registers the application: without this call each start runs on its own. It
// therefore has to come before run.
void App::single_instance(SecondStartHandler handler) { impl_->second_start = std::move(handler); }
void App::autostart(std::vector<std::string> launch_args) { impl_->autostart_args = std::move(launch_args); }
void App::bind(std::string name, Command handler) {
    // Copies the name before the next line moves it, so the two lines cannot change places.
    // Binding a name again replaces its handler.
    impl_->command_names.insert(name);
    impl_->commands[std::move(name)] = std::move(handler);
}
void App::on_setup(SetupHook hook) { impl_->setup = std::move(hook); }
void App::on_window_event(WindowHandler handler) { impl_->on_window = std::move(handler); }

// Holds one value per type. A second one destroys the first before taking its place, so pointers
// that state_raw gave out for that type are no longer valid.
void App::manage_raw(std::type_index type, void* value, void (*destroy)(void*)) {
    auto it = impl_->states.find(type);
    if (it != impl_->states.end() && it->second.second) it->second.second(it->second.first);
    impl_->states[type] = {value, destroy};
}

void* App::state_raw(std::type_index type) const {
    auto it = impl_->states.find(type);
    return it == impl_->states.end() ? nullptr : it->second.first;
}

namespace {

void send_run_event(App& app, RunEvent event) {
    auto& handler = impl(app).on_run;
    if (!handler) return;
    try {
        handler(app, event);
    } catch (...) {
        // Exit goes on whatever the handler did.
    }
}

// Runs in the first process for its own start and again for each later start, whose arguments and
// working folder GApplication forwards. The return value becomes the exit status of the start that
// sent the line.
int on_command_line(GApplication* gapp, GApplicationCommandLine* line, gpointer data) {
    auto* app = static_cast<App*>(data);
    App::Impl& a = impl(*app);
    if (g_application_command_line_get_is_remote(line)) {
        // A second start: it has handed over and ends with status 0.
        int argc = 0;
        gchar** argv = g_application_command_line_get_arguments(line, &argc);
        std::vector<std::string> args(argv, argv + argc);
        g_strfreev(argv);
        // The "--" that `run` put after the program path is ours, not the program's.
        if (args.size() >= 2 && args[1] == "--") args.erase(args.begin() + 1);
        const gchar* cwd = g_application_command_line_get_cwd(line);
        // The first test asks whether single_instance was called, the second whether the handler
        // it got can be called. What the handler throws is dropped, so a later start cannot bring
        // down the running program.
        if (a.second_start && *a.second_start) {
            try {
                (*a.second_start)(*app, args, cwd ? cwd : "");
            } catch (...) {
            }
        }
        return 0;
    }
    if (a.primary) return 0;
    // run reads this after the main loop: it stays false in a process that merely handed its
    // arguments over.
    a.primary = true;
    // The window is not registered with GApplication, so without this hold the main loop would end
    // as soon as the command line is handled. App::exit quits in spite of the hold.
    g_application_hold(gapp);

    // The page starts loading while the setup hook is still to come. Its calls need the main loop,
    // so they are handled after the hook has returned, unless the hook runs the loop itself.
    if (a.config.window.visible) a.window->show();

    if (a.setup) {
        // Starts as a failure, so that an exception caught by the last clause, which has no text
        // to offer, still counts as a failed setup.
        std::expected<void, std::string> done = std::unexpected(std::string("the setup hook failed"));
        try {
            done = a.setup(*app);
        } catch (const std::exception& e) {
            done = std::unexpected(std::string(e.what()));
        } catch (...) {
        }
        if (!done) {
            std::fprintf(stderr, "%s: setup failed: %s\n", a.config.product_name.c_str(),
                         done.error().c_str());
            // The Ready event is skipped on this path, but finish still sends Exit, with code 1.
            app->exit(1);
            return 0;
        }
    }
    send_run_event(*app, {RunEvent::Kind::Ready, 0});
    return 0;
}

// The order matters. The Exit handler runs while everything still exists and may use the
// clipboard; then a clipboard manager gets the chance to take the text, which would vanish with
// this process; then the stdio buffers are flushed, because neither execv nor _exit writes them
// out.
[[noreturn]] void finish(App& app, int code) {
    App::Impl& a = impl(app);
    send_run_event(app, {RunEvent::Kind::Exit, code});
    if (a.clipboard_used) gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::fflush(nullptr);
    if (a.restart) {
        const std::string target = paths::appimage(a.exe).value_or(a.exe).string();
        std::vector<char*> argv;
        // The pointers lead into a.args, which stays alive up to the call. The "--" that run adds
        // is not in a.args, so the new process gets the arguments this one was started with.
        for (auto& s : a.args) argv.push_back(s.data());
        if (argv.empty()) argv.push_back(const_cast<char*>(target.c_str()));
        argv.push_back(nullptr);
        ::execv(target.c_str(), argv.data());
        // Reached when execv has failed, since on success it does not return. errno is still that
        // of execv here.
        std::fprintf(stderr, "%s: could not restart %s: %s\n", a.config.product_name.c_str(), target.c_str(),
                     std::strerror(errno));
        std::fflush(nullptr);
        ::_exit(1);
    }
    // The program's threads never end, so no static destructors run under their feet.
    ::_exit(code);
}

}  // namespace

// Does not return, so the setup hook, window handler and single-instance handler must be set
// before. The main loop runs inside g_application_run until App::exit quits it.
void App::run(RunHandler handler) {
    Impl& a = *impl_;
    a.on_run = std::move(handler);
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    if (!a.second_start) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    a.gapp = g_application_new(a.config.identifier.c_str(), flags);
    g_signal_connect(a.gapp, "command-line", G_CALLBACK(on_command_line), this);

    // "--" right after the program path keeps GApplication from taking any argument as its own
    // option (such as "--gapplication-service"): the arguments reach the program as given.
    std::string separator = "--";
    std::vector<char*> argv;
    if (!a.args.empty()) argv.push_back(a.args.front().data());
    argv.push_back(separator.data());
    for (std::size_t i = 1; i < a.args.size(); ++i) argv.push_back(a.args[i].data());
    argv.push_back(nullptr);
    // The arguments "prog", "-x" become "prog", "--", "-x" and a closing null: four entries, of
    // which three are counted. With an empty a.args the separator takes the place of the program
    // name.
    const int status = g_application_run(a.gapp, static_cast<int>(argv.size() - 1), argv.data());
    // Either a running instance took the arguments or registration failed. The program never
    // started here, so there is no Exit event and no restart.
    if (!a.primary) {
        std::fflush(nullptr);
        ::_exit(status);
    }
    finish(*this, a.exit_code.load());
}

// Runs the task later on the main loop's thread. It may be called from other threads, which makes
// it their way to reach GTK and the view. Tasks run in the order they were added, as they share
// one priority. The task lives on the heap, and GLib calls the last function to delete it whenever
// the source goes, whether or not it ran.
void App::dispatch(std::function<void()> task) {
    using Task = std::function<void()>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<Task*>(data))();
            } catch (...) {
                // A task's exception stays here: it must not unwind through GLib.
            }
            return G_SOURCE_REMOVE;
        },
        new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
}

std::expected<void, std::string> App::emit(std::string_view event, const ojson& payload) {
    if (event.empty()) return std::unexpected(std::string("an event needs a name"));
    std::string script = event_script(app_origin(impl_->config), event, script_json(payload));
    // The script text is complete at this point, so payload need not outlive the call. The view
    // and its address are looked up inside the task, on the main thread, because the page may have
    // changed by then.
    dispatch([this, script = std::move(script)] {
        // No page yet: the page asks for the current state when it starts.
        WebKitWebView* view = impl_->window ? impl(*impl_->window).view : nullptr;
        if (!view) return;
        const WebKitApi& wk = *impl_->webkit;
        const char* uri = wk.webkit_web_view_get_uri(view);
        // The script repeats this test in the document, since the view can move on between this
        // look and the moment the script runs.
        if (!is_own_document(app_origin(impl_->config), uri ? uri : "")) return;
        wk.webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                               nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    // Success means that the event was queued, not that a page received it.
    return {};
}

// The code is stored before the quit is asked for, so run finds it after the loop. On the main
// thread the function runs at once, from another thread it is queued. Before run has made gapp
// there is nothing to quit, and just the code is kept. With several calls the last code stored
// before finish reads it counts.
void App::exit(int code) {
    impl_->exit_code = code;
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* a = static_cast<Impl*>(data);
            if (a->gapp) g_application_quit(a->gapp);
            return G_SOURCE_REMOVE;
        },
        impl_.get());
}

// The flag is set first, because finish looks at it once the loop has ended. The Exit event
// carries code 0, as for an ordinary end.
void App::restart() {
    impl_->restart = true;
    exit(0);
}

Window* App::window(std::string_view label) {
    if (impl_->window && impl_->window->label() == label) return impl_->window.get();
    return nullptr;
}

Tray* App::tray(std::string_view id) {
    for (auto& t : impl_->trays)
        if (t->id() == id) return t.get();
    return nullptr;
}

const std::optional<Icon>& App::default_icon() const { return impl_->config.default_icon; }
const Config& App::config() const { return impl_->config; }
const fs::path& App::executable() const { return impl_->exe; }

namespace {

// Built anew from the configuration on each call, so nothing is kept between enable, disable and
// the query. Empty when App::autostart was never called, which the three callers turn into an
// error. The entry is named after the package, or after the identifier when the package has no
// name: "x" gives "x.desktop".
std::optional<Autostart> autostart_of(const App::Impl& a) {
    if (!a.autostart_args) return std::nullopt;
    const fs::path folder = Autostart::folder();
    const fs::path exec = paths::appimage(a.exe).value_or(a.exe);
    const std::string name = a.config.package.name.empty() ? a.config.identifier : a.config.package.name;
    // An unknown folder is passed on as an empty path; joining it with the name would give a file
    // relative to the working folder.
    return Autostart(folder.empty() ? fs::path() : folder / (name + ".desktop"), a.config.product_name, exec,
                     *a.autostart_args);
}

const char* no_autostart = "start at login is not set up in this program";

}  // namespace

std::expected<void, std::string> App::autostart_enable() {
    auto a = autostart_of(*impl_);
    if (!a) return std::unexpected(std::string(no_autostart));
    return a->enable();
}

std::expected<void, std::string> App::autostart_disable() {
    auto a = autostart_of(*impl_);
    if (!a) return std::unexpected(std::string(no_autostart));
    return a->disable();
}

std::expected<bool, std::string> App::autostart_enabled() {
    auto a = autostart_of(*impl_);
    if (!a) return std::unexpected(std::string(no_autostart));
    return a->is_enabled();
}

}  // namespace shell
