// Test host: the application shell with the compiled-in page files and bridge, but with scripted
// command results instead of the program's work, and open to WebKit automation so that
// WebKitWebDriver can drive the real page. See README.md.
#include <gdk/gdkx.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "context.h"
#include "shell/shell.h"
#include "shell/shell_impl.h"
#include "support/sockets.h"

namespace {

// The program's page commands; each answers what the script says, null by default.
constexpr const char* command_names[] = {
    "snapshot",     "obs_add",       "obs_turn_on",    "set_obs_auto",  "download_adb",
    "copy_text",    "reveal_log",    "replace_legacy", "set_autostart", "autostart_enabled",
    "update_check", "update_status", "update_install",
};

struct Host {
    std::map<std::string, ojson> answers;  // name -> {"result": …} or {"error": "…"}; main thread only
    std::string calls_file;
    std::set<std::string> held;  // commands whose reply waits for a release; main thread only
    std::mutex calls_mutex;

    void record(const std::string& name, const ojson& args) {
        if (calls_file.empty()) return;
        std::lock_guard lock(calls_mutex);
        std::ofstream out(calls_file, std::ios::app);
        out << ojson{{"command", name}, {"args", args}}.dump() << "\n";
        out.flush();
    }

    std::expected<ojson, std::string> answer(const std::string& name, const ojson& args) {
        record(name, args);
        auto it = answers.find(name);
        if (it == answers.end()) return ojson(nullptr);
        if (it->second.value("hold", false)) {
            // Keeps this reply back, with the main loop running (events still reach the page),
            // until a {"release": name} control message; only the first call is held.
            it->second.erase("hold");
            held.insert(name);
            while (held.count(name)) g_main_context_iteration(nullptr, TRUE);
            it = answers.find(name);
            if (it == answers.end()) return ojson(nullptr);
        }
        const ojson& a = it->second;
        if (a.contains("error"))
            return std::unexpected(a["error"].is_string() ? a["error"].get<std::string>()
                                                          : a["error"].dump());
        return a.value("result", ojson(nullptr));
    }
};

// What a drag from the host's drag source carries: one address.
void give_dragged_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
    gchar* uris[] = {const_cast<gchar*>(static_cast<std::string*>(uri)->c_str()), nullptr};
    gtk_selection_data_set_uris(data, uris);
}

// The shell's navigation policy held off until the next document commits.
struct PastPolicy {
    gulong handler = 0;
    shell::App::Impl* app = nullptr;
};

// One control message: {"event": name, "payload": …} sends an event; {"command": name,
// "result": …} or {"command": name, "error": "…"} scripts a command (binding it if new).
void apply(shell::App& app, Host& host, const ojson& m) {
    if (m.contains("event") && m["event"].is_string()) {
        (void)app.emit(m["event"].get<std::string>(), m.value("payload", ojson(nullptr)));
    } else if (m.contains("load_html") && m["load_html"].is_string()) {
        // Another origin's document in the view. The shell refuses it; with "past_policy" the
        // shell's navigation policy is held off for this one load, to see that the bridge and the
        // events keep away from such a document on their own.
        shell::Window* w = app.window(app.config().window.label);
        WebKitWebView* view = w ? impl(*w).view : nullptr;
        if (!view) return;
        if (m.value("past_policy", false)) {
            // The shell's policy handler is the one that holds the application as its data.
            const auto mask = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
            const guint id = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
            g_signal_handlers_block_matched(view, mask, id, 0, nullptr, nullptr, &impl(app));
            auto* handler = new PastPolicy{0, &impl(app)};
            handler->handler = g_signal_connect(
                view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
                    if (e != WEBKIT_LOAD_COMMITTED) return;
                    auto* self = static_cast<PastPolicy*>(data);
                    const auto mask = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
                    const guint id = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
                    g_signal_handlers_unblock_matched(v, mask, id, 0, nullptr, nullptr, self->app);
                    g_signal_handler_disconnect(v, self->handler);
                    delete self;
                }),
                handler);
        }
        webkit_web_view_load_html(view, m["load_html"].get<std::string>().c_str(),
                                  m.value("base", std::string("https://example.invalid/")).c_str());
    } else if (m.contains("load_uri") && m["load_uri"].is_string()) {
        // A load asked for from outside the page, as a dropped link is.
        shell::Window* w = app.window(app.config().window.label);
        if (w && impl(*w).view)
            webkit_web_view_load_uri(impl(*w).view, m["load_uri"].get<std::string>().c_str());
    } else if (m.contains("drag_source") && m["drag_source"].is_string()) {
        // A small window at (600, 0), beside the main one, from which a pointer can drag the link.
        auto* uri = new std::string(m["drag_source"].get<std::string>());
        GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(source), "drag source");
        gtk_window_move(GTK_WINDOW(source), 600, 0);
        GtkWidget* label = gtk_event_box_new();
        gtk_widget_set_size_request(label, 120, 120);
        gtk_container_add(GTK_CONTAINER(source), label);
        static const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
        gtk_drag_source_set(label, GDK_BUTTON1_MASK, targets, 1,
                            static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK));
        g_signal_connect(label, "drag-data-get", G_CALLBACK(give_dragged_uri), uri);
        gtk_widget_show_all(source);
    } else if (m.contains("show")) {
        if (shell::Window* w = app.window(app.config().window.label)) w->show();
    } else if (m.contains("hide")) {
        if (shell::Window* w = app.window(app.config().window.label)) w->hide();
    } else if (m.contains("exit") && m["exit"].is_number_integer()) {
        app.exit(m["exit"].get<int>());
    } else if (m.contains("restart")) {
        app.restart();
    } else if (m.contains("release") && m["release"].is_string()) {
        host.held.erase(m["release"].get<std::string>());
    } else if (m.contains("tooltip") && m["tooltip"].is_string()) {
        if (shell::Tray* t = app.tray("main")) t->set_tooltip(m["tooltip"].get<std::string>());
    } else if (m.contains("command") && m["command"].is_string()) {
        const std::string name = m["command"].get<std::string>();
        ojson answer = ojson::object();
        if (m.contains("error"))
            answer["error"] = m["error"];
        else
            answer["result"] = m.value("result", ojson(nullptr));
        if (m.value("hold", false)) answer["hold"] = true;
        host.answers[name] = answer;
        app.bind(name, [&host, name](shell::App&, const ojson& args) { return host.answer(name, args); });
    }
}

// Runs an async function body in the page and waits for it (at most 20 s): the reply is
// {"ok": value} or {"error": text}.
std::string evaluate(shell::App& app, const std::string& body) {
    // One evaluation's answer, given once: by the script, or as an error when another document
    // replaces the one it ran in (the engine then never answers it).
    struct Pending {
        std::promise<std::string> promise;
        WebKitWebView* view = nullptr;
        gulong on_load = 0;
        bool answered = false;
        void answer(const std::string& text) {
            if (answered) return;
            answered = true;
            if (on_load) g_signal_handler_disconnect(view, on_load);
            on_load = 0;
            promise.set_value(text);
        }
    };
    auto pending = std::make_shared<Pending>();
    auto result = pending->promise.get_future();
    app.dispatch([&app, body, pending] {
        shell::Window* w = app.window(app.config().window.label);
        if (!w || !impl(*w).view) {
            pending->answer(ojson{{"error", w ? "no page yet" : "no window"}}.dump());
            return;
        }
        pending->view = impl(*w).view;
        pending->on_load = g_signal_connect_data(
            pending->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                if (e == WEBKIT_LOAD_COMMITTED)
                    (*static_cast<std::shared_ptr<Pending>*>(data))
                        ->answer(ojson{{"error", "another document came"}}.dump());
            }),
            new std::shared_ptr<Pending>(pending),
            +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(data); },
            GConnectFlags(0));
        webkit_web_view_call_async_javascript_function(
            pending->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* res, gpointer data) {
                auto* p = static_cast<std::shared_ptr<Pending>*>(data);
                GError* error = nullptr;
                JSCValue* v =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
                if (!v) {
                    (*p)->answer(ojson{{"error", error ? error->message : "failed"}}.dump());
                    if (error) g_error_free(error);
                } else {
                    char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
                    ojson value = text ? ojson::parse(text, nullptr, false) : ojson(nullptr);
                    g_free(text);
                    g_object_unref(v);
                    (*p)->answer(ojson{{"ok", value}}.dump());
                }
                delete p;
            },
            new std::shared_ptr<Pending>(pending));
    });
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return ojson{{"error", "timed out"}}.dump();
    return result.get();
}

// The window's state as the main thread sees it: {"visible", "width", "height", "xid"}.
std::string query(shell::App& app) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    app.dispatch([&app, done] {
        shell::Window* w = app.window(app.config().window.label);
        if (!w) {
            done->set_value(ojson{{"error", "no window"}}.dump());
            return;
        }
        const auto [width, height] = w->size();
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(impl(*w).gtk));
        const unsigned long xid = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_window_get_xid(gdk) : 0;
        done->set_value(ojson{{"visible", w->is_visible()},
                              {"width", width},
                              {"height", height},
                              {"xid", xid},
                              {"page", impl(*w).view != nullptr}}
                            .dump());
    });
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return ojson{{"error", "timed out"}}.dump();
    return result.get();
}

// Serves the control socket: one JSON message per line, each answered with "ok" or "error …".
void serve_control(shell::App& app, Host& host, const std::string& path) {
    ::unlink(path.c_str());
    auto listening = testing_support::listen_unix(path, 8);
    if (!listening) {
        std::cerr << "host: cannot listen on " << path << ": " << listening.error() << "\n";
        return;
    }
    std::thread([&app, &host, server = listening->release()] {
        while (true) {
            int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::thread([&app, &host, client] {
                std::string buffer;
                char chunk[4096];
                ssize_t n;
                while ((n = ::read(client, chunk, sizeof chunk)) > 0) {
                    buffer.append(chunk, static_cast<std::size_t>(n));
                    std::size_t nl;
                    while ((nl = buffer.find('\n')) != std::string::npos) {
                        const std::string line = buffer.substr(0, nl);
                        buffer.erase(0, nl + 1);
                        ojson m = ojson::parse(line, nullptr, false);
                        std::string reply = "ok\n";
                        if (m.is_discarded() || !m.is_object()) {
                            reply = "error: not a JSON object\n";
                        } else if (m.contains("eval") && m["eval"].is_string()) {
                            reply = evaluate(app, m["eval"].get<std::string>()) + "\n";
                        } else if (m.contains("query")) {
                            reply = query(app) + "\n";
                        } else if (m.contains("event") && m["event"].is_string()) {
                            // Straight from this thread: emit itself hands over to the main thread.
                            (void)app.emit(m["event"].get<std::string>(), m.value("payload", ojson(nullptr)));
                        } else {
                            // Answered first: an exit or restart may end the process before a later
                            // answer. Scripting keeps its order with events: both go through the main
                            // thread.
                            (void)!::write(client, reply.data(), reply.size());
                            reply.clear();
                            app.dispatch([&app, &host, m] { apply(app, host, m); });
                        }
                        if (!reply.empty()) (void)!::write(client, reply.data(), reply.size());
                    }
                }
                ::close(client);
            }).detach();
        }
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    std::string script_file, control_socket;
    auto* host = new Host();
    bool automation = false, single_instance = false, tray = false, no_tray_library = false, hidden = false;
    std::string label;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--automation")
            automation = true;
        else if (a == "--script" && i + 1 < argc)
            script_file = argv[++i];
        else if (a == "--control" && i + 1 < argc)
            control_socket = argv[++i];
        else if (a == "--calls" && i + 1 < argc)
            host->calls_file = argv[++i];
        else if (a == "--label" && i + 1 < argc)
            label = argv[++i];
        else if (a == "--single-instance")
            single_instance = true;
        else if (a == "--tray")
            tray = true;
        else if (a == "--no-tray-library")
            no_tray_library = true;
        else if (a == "--hidden")
            hidden = true;
    }

    shell::Config config = context::build();
    config.window.visible = !hidden;
    if (!label.empty()) config.window.label = label;
    shell::Options options;
    options.automation = automation;
    if (no_tray_library) options.indicator_libraries = {"libvelmora-no-such-indicator.so.1"};
    auto built = shell::App::build(std::move(config), options);
    if (!built) {
        std::cerr << "host: " << built.error() << "\n";
        return 1;
    }
    shell::App& app = *built->release();

    for (const char* name : command_names)
        app.bind(name, [host, name = std::string(name)](shell::App&, const ojson& args) {
            return host->answer(name, args);
        });

    ojson script = ojson::object();
    if (!script_file.empty()) {
        std::ifstream in(script_file);
        std::stringstream s;
        s << in.rdbuf();
        script = ojson::parse(s.str(), nullptr, false);
        if (!script.is_object()) {
            std::cerr << "host: " << script_file << " is not a JSON object\n";
            return 1;
        }
    }
    if (script.contains("commands") && script["commands"].is_object())
        for (const auto& [name, answer] : script["commands"].items()) {
            ojson m = answer;
            m["command"] = name;
            apply(app, *host, m);
        }
    if (!control_socket.empty()) serve_control(app, *host, control_socket);

    if (single_instance)
        app.single_instance(
            [host](shell::App&, const std::vector<std::string>& args, const std::string& cwd) {
                host->record("second_start", ojson{{"args", args}, {"cwd", cwd}});
            });
    if (tray)
        app.on_setup([host](shell::App& app) -> std::expected<void, std::string> {
            shell::TrayConfig t;
            t.id = "main";
            t.tooltip = app.config().product_name;
            t.menu = {{"open", "Open", true, std::nullopt}, {"quit", "Quit", true, std::nullopt}};
            t.menu_on_left_click = false;
            t.icon = app.default_icon();
            t.on_menu = [host](shell::App& app, const std::string& id) {
                host->record("menu", ojson{{"id", id}});
                if (id == "quit") app.exit(0);
            };
            auto built = app.add_tray(std::move(t));
            if (!built) return std::unexpected(built.error());
            return {};
        });
    app.on_window_event([host](shell::Window& w, shell::WindowEvent& e) {
        if (e.kind == shell::WindowEvent::Kind::CloseRequested) {
            host->record("window_event", ojson{{"kind", "close_requested"}});
            e.prevent_close = true;
            w.hide();
        }
    });
    app.run([host](shell::App&, const shell::RunEvent& e) {
        if (e.kind == shell::RunEvent::Kind::Ready) std::cout << "host: ready" << std::endl;
        if (e.kind == shell::RunEvent::Kind::Exit)
            host->record("run_event", ojson{{"kind", "exit"}, {"code", e.code}});
    });
}
