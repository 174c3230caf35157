#include "platform/window_icon.h"

namespace mirtel::platform {

GObjectPtr<GdkPixbuf> window_icon(std::string_view png) {
  // No icon is empty bytes, which the loader refuses as a misuse rather than as no image.
  if (png.empty()) return {};
  auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return {};
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || !written) return {};
  return GObjectPtr<GdkPixbuf>::ref(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

}  // namespace mirtel::platform
