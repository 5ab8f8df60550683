// A minimal tray icon with a menu (libayatana-appindicator3), so the e2e harness can prove its tray
// host sees an item, reads its menu and clicks an entry before the client's own tray is tested.
// Prints "[tray-standin] activated: LABEL" for each picked entry; "Quit" ends the program.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdio.h>

static void on_activate(GtkMenuItem* item, gpointer data) {
  (void)data;
  const char* label = gtk_menu_item_get_label(item);
  fprintf(stderr, "[tray-standin] activated: %s\n", label);
  if (g_strcmp0(label, "Quit") == 0) gtk_main_quit();
}

static void add_item(GtkWidget* menu, const char* label, gboolean enabled) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  gtk_widget_set_sensitive(item, enabled);
  g_signal_connect(item, "activate", G_CALLBACK(on_activate), NULL);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

// The indicator gets its session-bus connection asynchronously; given its menu before that
// connection is there it can ask for its watcher proxy on no connection (a GLib critical) and never
// register. Setting the menu from an idle callback, once the bus is connected, lets it come first.
static gboolean set_menu(gpointer data) {
  AppIndicator* indicator = data;
  GtkWidget* menu = gtk_menu_new();
  add_item(menu, "First", TRUE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_item(menu, "Disabled", FALSE);
  add_item(menu, "Quit", TRUE);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  fprintf(stderr, "[tray-standin] ready\n");
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
  AppIndicator* indicator = app_indicator_new("kelmo-e2e-tray", "applications-internet",
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_title(indicator, "Tray stand-in");
  g_idle_add(set_menu, indicator);
  gtk_main();
  if (bus) g_object_unref(bus);
  g_object_unref(indicator);
  return 0;
}
