/* The smallest WebKitGTK window that loads a page, for the reference programs of the benchmarks. */
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

/* Shows a window whose web view loads url, and runs the main loop until the window is closed. */
static inline int run_page_window(const char* url) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
