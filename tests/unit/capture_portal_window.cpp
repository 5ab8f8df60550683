// A Wayland window of one colour for the capture tests: capture_portal_window TITLE R G B W H.
#include <gtk/gtk.h>

#include <cstdlib>

namespace {
// Maps 0 to 255 onto cairo's 0.0 to 1.0, so "51" gives 0.2. Text that is no number counts as 0.
double channel(const char* text) { return std::atoi(text) / 255.0; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  gtk_init(&argc, &argv);
  // Static, because the draw handler is a lambda without captures, as it must be to convert to the
  // plain function pointer that G_CALLBACK casts.
  static double rgb[3] = {channel(argv[2]), channel(argv[3]), channel(argv[4])};
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[5]), std::atoi(argv[6]));
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                     cairo_set_source_rgb(cr, rgb[0], rgb[1], rgb[2]);
                     cairo_paint(cr);
                     // TRUE stops further handlers of the draw signal, so nothing is painted over
                     // the colour.
                     return TRUE;
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), area);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
