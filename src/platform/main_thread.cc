/*
 * Moves each callable to the heap so that the default main context runs it once and then frees it.
 */
#include "platform/main_thread.h"

#include <glib.h>

namespace mirtel::platform {

namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Returning remove makes the source one-shot, and GLib then calls free_fn.
  return G_SOURCE_REMOVE;
}

void free_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_on_main_thread(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)),
                             free_fn);
}

}  // namespace mirtel::platform
