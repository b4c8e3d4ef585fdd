// Desktop services: the clipboard, showing a file in the file manager, and the colour scheme
// setting of the desktop portal.
#include <gio/gio.h>

#include "shell_impl.h"

namespace shell {

namespace {

// Bound on every synchronous D-Bus call, so a stuck service cannot freeze the window.
constexpr int dbus_timeout_ms = 5000;

std::string take_error(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

// Whether this process knows a session bus (its address, or the usual socket of a user session).
// Looking for one otherwise could start a bus daemon through X11 autolaunch.
bool bus_known() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const std::string socket = std::string(g_get_user_runtime_dir()) + "/bus";
    return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS);
}

// The session bus, or null when none is known or it cannot be reached.
GDBusConnection* session_bus() {
    if (!bus_known()) return nullptr;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) g_error_free(error);
    return bus;
}

void apply_colour_scheme(GVariant* value) {
    // The reply is v (v (u)) for Read, v (u) in SettingChanged; unwrap until the number.
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
        // 1 prefers dark, 2 prefers light, 0 has no preference (the theme's own look).
        const bool dark = g_variant_get_uint32(v) == 1;
        if (GtkSettings* settings = gtk_settings_get_default())
            g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }
    g_variant_unref(v);
}

}  // namespace

void follow_colour_scheme() {
    if (!bus_known()) return;
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer) {
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            if (!bus) return;
            g_dbus_connection_call(
                bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                "org.freedesktop.portal.Settings", "Read",
                g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NONE, dbus_timeout_ms, nullptr,
                +[](GObject* source, GAsyncResult* res, gpointer) {
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
                    if (!reply) return;  // no portal: GTK's own theme stands
                    GVariant* value = g_variant_get_child_value(reply, 0);
                    apply_colour_scheme(value);
                    g_variant_unref(value);
                    g_variant_unref(reply);
                },
                nullptr);
            g_dbus_connection_signal_subscribe(
                bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
                "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* params, gpointer) {
                    const gchar* ns = nullptr;
                    const gchar* key = nullptr;
                    GVariant* value = nullptr;
                    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
                    if (key && g_strcmp0(key, "color-scheme") == 0) apply_colour_scheme(value);
                    if (value) g_variant_unref(value);
                },
                nullptr, nullptr);
            // The connection stays open for the signal; it is the process's shared one anyway.
        },
        nullptr);
}

std::expected<void, std::string> App::copy_text(const std::string& text) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("The clipboard is not available: no display"));
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return std::unexpected(std::string("The clipboard is not available"));
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Lets a clipboard manager keep the text after the program ends.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    impl_->clipboard_used = true;
    return {};
}

std::expected<void, std::string> App::reveal(const std::filesystem::path& file) {
    const std::filesystem::path absolute = file.is_absolute() ? file : std::filesystem::absolute(file);
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
    if (!uri)
        return std::unexpected("Could not show " + absolute.string() + ": " + take_error(error, "bad path"));

    std::string why;
    {
        if (GDBusConnection* bus = session_bus()) {
            const gchar* uris[] = {uri, nullptr};
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                G_DBUS_CALL_FLAGS_NONE, dbus_timeout_ms, nullptr, &error);
            g_object_unref(bus);
            if (reply) {
                g_variant_unref(reply);
                g_free(uri);
                return {};
            }
            why = take_error(error, "the file manager did not answer");
            error = nullptr;
        }
    }
    g_free(uri);

    // No file manager on the bus: open the folder with the desktop's default application.
    gchar* folder = g_filename_to_uri(absolute.parent_path().c_str(), nullptr, nullptr);
    const bool opened = folder && g_app_info_launch_default_for_uri(folder, nullptr, &error);
    g_free(folder);
    if (opened) return {};
    std::string reason = take_error(error, "no file manager is available");
    if (!why.empty()) reason = why + "; " + reason;
    return std::unexpected("Could not show " + absolute.string() + ": " + reason);
}

}  // namespace shell
