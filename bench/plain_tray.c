/* The reference for the at-rest benchmark: what any GTK 3 tray program costs. One window that is
 * never shown, an AppIndicator with a two-item menu, and the main loop. Built by bench/at_rest.py. */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Plain tray reference");
    gtk_window_set_default_size(GTK_WINDOW(window), 460, 640);

    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label("Open");
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
    g_signal_connect_swapped(open, "activate", G_CALLBACK(gtk_widget_show_all), window);
    g_signal_connect(quit, "activate", G_CALLBACK(gtk_main_quit), NULL);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_widget_show_all(menu);

    AppIndicator* indicator = app_indicator_new("plain-tray-reference", "application-x-executable",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(indicator, "Plain tray reference");
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    gtk_main();
    return 0;
}
