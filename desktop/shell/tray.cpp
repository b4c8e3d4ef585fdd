// The tray icon: an AppIndicator (StatusNotifierItem) when its library loads at run time, else
// GTK's old status icon. Neither being shown by the desktop is not an error.
#include <dlfcn.h>
#include <glib/gstdio.h>

#include <cstdio>

#include "shell_impl.h"

namespace shell {

namespace {

// These two stand for values of the AppIndicator library's own enums; they are written out because
// the library is reached through dlopen and none of its headers is included.
constexpr int category_application_status = 0;
constexpr int status_active = 1;

// F is deduced from the table's field, so the cast takes the signature declared in IndicatorApi;
// the two must agree, as dlsym knows nothing of types.
template <class F>
bool resolve(void* library, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(library, name));
    return out != nullptr;
}

// A file name part made of letters, digits, '-' and '_' only.
std::string safe_name(std::string_view s) {
    std::string out;
    // Works byte by byte and whatever the locale: "my.app" becomes "my_app", and a letter of two
    // UTF-8 bytes becomes two underscores.
    for (char c : s) out += (g_ascii_isalnum(c) || c == '-' || c == '_') ? c : '_';
    return out;
}

// The items keep the Tray pointer as their handler data, so the Tray must stay at the same address
// while the menu lives.
GtkMenu* build_menu(Tray* tray) {
    Tray::Impl& t = impl(*tray);
    GtkMenu* menu = GTK_MENU(gtk_menu_new());
    for (const auto& item : t.config.menu) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        if (item.accelerator) {
            guint key = 0;
            GdkModifierType mods{};
            gtk_accelerator_parse(item.accelerator->c_str(), &key, &mods);
            // A text that does not parse leaves key at 0 and the item without a shortcut. The
            // shortcut is only drawn beside the label: no accelerator group is connected to it.
            if (key != 0)
                gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), key, mods);
        }
        // The item gets its own copy of the id, freed with the widget, so the click handler does
        // not depend on the strings in config.menu.
        g_object_set_data_full(G_OBJECT(widget), "shell-item-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                             auto* tray = static_cast<Tray*>(data);
                             const char* id =
                                 static_cast<const char*>(g_object_get_data(G_OBJECT(w), "shell-item-id"));
                             auto& handler = impl(*tray).config.on_menu;
                             if (!handler || !id) return;
                             // The handler is called from GTK's C code, which an exception must
                             // not unwind through, so it ends here.
                             try {
                                 handler(tray->app(), id);
                             } catch (...) {
                             }
                         }),
                         tray);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(GTK_WIDGET(menu));
    // A new menu has only a floating reference; sinking it gives the tray a real one to hold,
    // whichever kind of icon uses the menu.
    g_object_ref_sink(menu);
    return menu;
}

// Called only from the status icon's signal handlers; show_indicator connects none. Exceptions are
// stopped here for the same reason as in the menu's handler.
void send_tray_event(Tray* tray, TrayEvent event) {
    auto& handler = impl(*tray).config.on_event;
    if (!handler) return;
    try {
        handler(*tray, event);
    } catch (...) {
    }
}

// Writes the icon as a PNG where the indicator can find it by name; the name without ".png".
std::optional<std::string> write_icon(App::Impl& app, const std::string& id, const Icon& icon) {
    GdkPixbuf* pixbuf = icon_pixbuf(icon);
    if (!pixbuf) return std::nullopt;
    // Worked out for the first icon written and then shared by all trays. If the folder cannot be
    // made, the save below fails and the caller gets no name.
    if (app.runtime_dir.empty()) {
        app.runtime_dir = std::string(g_get_user_runtime_dir()) + "/" + safe_name(app.config.identifier);
        g_mkdir_with_parents(app.runtime_dir.c_str(), 0700);
    }
    std::string name = "tray-" + safe_name(id);
    const std::string path = app.runtime_dir + "/" + name + ".png";
    // The PNG is written beside its target and renamed over it, so a reader finds a whole file or
    // none. For the id "main" that is tray-main.png.tmp, then tray-main.png.
    const std::string tmp = path + ".tmp";
    const bool saved = gdk_pixbuf_save(pixbuf, tmp.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (!saved || g_rename(tmp.c_str(), path.c_str()) != 0) {
        g_unlink(tmp.c_str());
        return std::nullopt;
    }
    return name;
}

}  // namespace

std::optional<IndicatorApi> load_indicator(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) continue;
        // Starts empty for each library, so a pointer found in a rejected one is never mixed with
        // the next one's.
        IndicatorApi api;
        api.library = library;
        api.name = name;
        // The chain stops at the first function not found. On success the library stays open,
        // because the table points into its code.
        if (resolve(library, "app_indicator_new", api.create) &&
            resolve(library, "app_indicator_set_status", api.set_status) &&
            resolve(library, "app_indicator_set_menu", api.set_menu) &&
            resolve(library, "app_indicator_set_title", api.set_title) &&
            resolve(library, "app_indicator_set_icon_theme_path", api.set_icon_theme_path) &&
            resolve(library, "app_indicator_set_icon_full", api.set_icon_full))
            return api;
        dlclose(library);
    }
    return std::nullopt;
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as unique_ptr needs for deleting it.
Tray::~Tray() = default;
const std::string& Tray::id() const { return impl_->config.id; }
const std::string& Tray::tooltip() const { return impl_->tooltip; }
bool Tray::is_indicator() const { return impl_->indicator != nullptr; }
App& Tray::app() { return *impl_->app; }

void Tray::set_tooltip(const std::string& text) {
    impl_->tooltip = text;
    if (impl_->indicator) {
        // AppIndicator gets the text as its title, as the table has no tooltip function. The
        // application's table is surely filled here, since an indicator is only ever created
        // through it.
        impl(*impl_->app).indicator->set_title(impl_->indicator, text.c_str());
    } else if (impl_->status_icon) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_tooltip_text(impl_->status_icon, text.c_str());
        gtk_status_icon_set_title(impl_->status_icon, text.c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
}

namespace {

// Looks the AppIndicator library up once, on the first tray; says so when none loads.
void look_up_indicator(App::Impl& a) {
    if (a.indicator_looked_up) return;
    // A flag of its own is needed because an empty a.indicator could mean "not tried" as well as
    // "none found"; with it, neither the search nor the message is repeated.
    a.indicator_looked_up = true;
    a.indicator = load_indicator(a.options.indicator_libraries);
    if (a.indicator) return;
    std::string tried;
    for (const auto& n : a.options.indicator_libraries) tried += (tried.empty() ? "" : ", ") + n;
    std::fprintf(stderr,
                 "%s: no tray library could be loaded (%s); using GTK's status icon, which many "
                 "desktops do not show\n",
                 a.config.product_name.c_str(), tried.c_str());
}

// Needs a.indicator to be filled and ti.menu to be built already.
std::expected<void, std::string> show_indicator(App::Impl& a, Tray::Impl& ti) {
    const IndicatorApi& api = *a.indicator;
    std::optional<std::string> icon_name;
    // An icon that cannot be written is no error: icon_name stays empty and the stock icon name is
    // used.
    if (ti.config.icon) icon_name = write_icon(a, ti.config.id, *ti.config.icon);
    const std::string indicator_id = a.config.identifier + "." + ti.config.id;
    ti.indicator =
        api.create(indicator_id.c_str(), icon_name ? icon_name->c_str() : "application-x-executable",
                   category_application_status);
    if (!ti.indicator) return std::unexpected("the tray icon " + ti.config.id + " could not be created");
    if (icon_name) {
        // The indicator was created before it knew the folder, so the folder is set first and the
        // icon named again, now with a place to find it.
        api.set_icon_theme_path(ti.indicator, a.runtime_dir.c_str());
        api.set_icon_full(ti.indicator, icon_name->c_str(), a.config.product_name.c_str());
    }
    api.set_menu(ti.indicator, ti.menu);
    // A new indicator starts out passive, which means hidden; it is made active last, when its
    // icon and menu are in place.
    api.set_status(ti.indicator, status_active);
    return {};
}

void show_status_icon(Tray* t) {
    Tray::Impl& ti = impl(*t);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkPixbuf* pixbuf = ti.config.icon ? icon_pixbuf(*ti.config.icon) : nullptr;
    ti.status_icon = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf)
                            : gtk_status_icon_new_from_icon_name("application-x-executable");
    // The status icon holds its own reference to the pixbuf, so the caller's is given up here.
    if (pixbuf) g_object_unref(pixbuf);
    g_signal_connect(ti.status_icon, "activate", G_CALLBACK(+[](GtkStatusIcon* icon, gpointer data) {
                         auto* tray = static_cast<Tray*>(data);
                         // GTK reports the activation as one signal, not as press and release, so
                         // a single click with the button up is sent, before the menu may open.
                         send_tray_event(tray, {TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
                         if (impl(*tray).config.menu_on_left_click)
                             gtk_menu_popup(impl(*tray).menu, nullptr, nullptr, gtk_status_icon_position_menu,
                                            icon, 1, gtk_get_current_event_time());
                     }),
                     t);
    g_signal_connect(ti.status_icon, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer data) {
                         auto* tray = static_cast<Tray*>(data);
                         // Button 2 counts as the middle one and everything else as the right one,
                         // including the 0 GTK passes when the menu was asked for from the
                         // keyboard.
                         send_tray_event(
                             tray, {TrayEvent::Kind::Click,
                                    button == 2 ? MouseButton::Middle : MouseButton::Right, ButtonState::Up});
                         gtk_menu_popup(impl(*tray).menu, nullptr, nullptr, gtk_status_icon_position_menu,
                                        icon, button, time);
                     }),
                     t);
    gtk_status_icon_set_visible(ti.status_icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace

// Checks the id, picks the kind of icon, builds the tray and lists it only once it is shown; a
// failure on the way returns the reason and leaves the id free.
std::expected<Tray*, std::string> App::add_tray(TrayConfig config) {
    Impl& a = *impl_;
    if (config.id.empty()) return std::unexpected(std::string("a tray icon needs an id"));
    if (tray(config.id)) return std::unexpected("a tray icon with id " + config.id + " exists already");
    look_up_indicator(a);

    auto impl = std::make_unique<Tray::Impl>();
    impl->app = this;
    impl->config = std::move(config);
    auto tray = std::make_unique<Tray>(std::move(impl));
    // The signal handlers keep this pointer. It stays valid when the unique_ptr moves into
    // a.trays, as the Tray itself does not move.
    Tray* t = tray.get();
    // The local variable impl hides the function of that name, hence the shell:: in front.
    Tray::Impl& ti = shell::impl(*t);
    // Comes before the icon, because show_indicator hands the menu over at once.
    ti.menu = build_menu(t);

    if (a.indicator) {
        if (auto shown = show_indicator(a, ti); !shown) return std::unexpected(shown.error());
    } else {
        show_status_icon(t);
    }
    // Must follow the showing: set_tooltip chooses its call by which of the two icons exists.
    t->set_tooltip(ti.config.tooltip);
    a.trays.push_back(std::move(tray));
    return t;
}

}  // namespace shell
