/*
 * Keeps a window label on the web view as GObject data and reads it back.
 */
#include "platform/view_label.h"

namespace mirtel::platform {

namespace {
constexpr const char* label_key = "mirtel-window-label";
}

void set_view_label(WebKitWebView* view, const std::string& label) {
  // Setting it again replaces the stored copy, which g_free releases, as it does when the view
  // goes.
  g_object_set_data_full(G_OBJECT(view), label_key, g_strdup(label.c_str()), g_free);
}

std::string view_label(WebKitWebView* view) {
  if (!view) return {};
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), label_key));
  return label ? label : "";
}

}  // namespace mirtel::platform
