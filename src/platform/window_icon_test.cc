/*
 * Tests window_icon on the built-in icon file and on empty, truncated and non-PNG bytes. A GLib
 * log handler collects every GdkPixbuf critical or warning while it lives, so each test can
 * require that nothing was logged besides getting the right result.
 */
#include "platform/window_icon.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "read_file.h"

namespace mirtel::platform {
namespace {

// The icon the application is built with.
const std::string built_in = testing::read_file(MIRTEL_WINDOW_ICON_FILE);

// Collects what GdkPixbuf reports as a misuse (g_return_if_fail and the like) while it lives.
class PixbufComplaints {
 public:
  // The handler gets the address of heard_. heard_ is declared before id_, so the vector exists by
  // then. Copying is deleted and the destructor removes the handler, so no handler is left
  // pointing at a vector that has gone.
  PixbufComplaints()
      : id_(g_log_set_handler("GdkPixbuf",
                              static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                              &PixbufComplaints::on_log, &heard_)) {}
  PixbufComplaints(const PixbufComplaints&) = delete;
  PixbufComplaints& operator=(const PixbufComplaints&) = delete;
  ~PixbufComplaints() { g_log_remove_handler("GdkPixbuf", id_); }
  const std::vector<std::string>& heard() const { return heard_; }

 private:
  static void on_log(const gchar*, GLogLevelFlags, const gchar* message, gpointer heard) {
    static_cast<std::vector<std::string>*>(heard)->push_back(message);
  }
  std::vector<std::string> heard_;
  guint id_;
};

TEST(WindowIcon, BuiltInIconIsA32By32Image) {
  PixbufComplaints complaints;
  ASSERT_FALSE(built_in.empty());
  auto icon = window_icon(built_in);
  ASSERT_TRUE(icon);
  EXPECT_EQ(gdk_pixbuf_get_width(icon.get()), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon.get()), 32);
  EXPECT_THAT(complaints.heard(), ::testing::IsEmpty());
}

TEST(WindowIcon, EmptyOrBrokenBytesGiveNoIconAndNoComplaint) {
  struct Case {
    const char* name;
    std::string_view png;
  };
  const Case cases[] = {
      {"no icon in this build", {}},
      {"empty, at the icon's bytes", std::string_view(built_in).substr(0, 0)},
      {"cut short", std::string_view(built_in).substr(0, 40)},
      {"no PNG", "GIF89a not a png at all"},
  };
  for (const Case& c : cases) {
    // A fresh collector per case, so a complaint is reported under the case that caused it.
    PixbufComplaints complaints;
    EXPECT_FALSE(window_icon(c.png)) << c.name;
    EXPECT_THAT(complaints.heard(), ::testing::IsEmpty()) << c.name;
  }
}

}  // namespace
}  // namespace mirtel::platform
