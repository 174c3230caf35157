/* The reference for the cold-start benchmark: the smallest WebKitGTK window that loads a page. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "page_window.h"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* url = argc > 1 ? argv[1] : "http://localhost:3100/cold";
  return run_page_window(url);
}
