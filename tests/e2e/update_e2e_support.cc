/*
 * Supplies what the self-update end-to-end test needs besides the harness: a TestSite that serves
 * a signed update manifest and archive, the label texts of "mirtel" alerts read through the
 * accessibility bus, a process's executable read from /proc, and the colour of one screen pixel.
 * UpdateService builds its archive and signature once, in the constructor, with tar, minisign and
 * base64. Its route lambdas then serve the stored members. The accessibility helpers swallow bus
 * errors and answer empty, ATSPI_ROLE_INVALID or no children, so a polling caller sees a partial
 * tree rather than a failure.
 */
#include "update_e2e_support.h"

#include <functional>
#include <memory>

#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include "read_file.h"

namespace mirtel::e2e {
namespace {

using testing::read_file;

// Lets unique_ptr drop the references that atspi_get_desktop and
// atspi_accessible_get_child_at_index hand back.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using AccessiblePtr = std::unique_ptr<AtspiAccessible, ObjectUnref>;

// Errors of the accessibility bus (an application that went away meanwhile) end the walk
// of that branch: the caller polls again.
std::string accessible_name(AtspiAccessible* object) {
  GError* error = nullptr;
  gchar* name = atspi_accessible_get_name(object, &error);
  if (error) g_error_free(error);
  std::string text = name ? name : "";
  g_free(name);
  return text;
}

// A bus error answers ATSPI_ROLE_INVALID, a role no caller looks for, so that branch is skipped.
AtspiRole accessible_role(AtspiAccessible* object) {
  GError* error = nullptr;
  AtspiRole role = atspi_accessible_get_role(object, &error);
  if (error) {
    g_error_free(error);
    return ATSPI_ROLE_INVALID;
  }
  return role;
}

void for_each_child(AtspiAccessible* object, const std::function<void(AtspiAccessible*)>& fn) {
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(object, &error);
  if (error) {
    g_error_free(error);
    return;
  }
  for (gint i = 0; i < count; ++i) {
    AccessiblePtr child(atspi_accessible_get_child_at_index(object, i, &error));
    if (error) {
      // GLib requires a null GError* for each call, so the pointer is reset before the next child
      // is fetched.
      g_error_free(error);
      error = nullptr;
    }
    if (child) fn(child.get());
  }
}

// Depth first in tree order, descending into every child, labels included, so labels nested at any
// depth are collected.
void collect_labels(AtspiAccessible* object, std::vector<std::string>& texts) {
  for_each_child(object, [&](AtspiAccessible* child) {
    if (accessible_role(child) == ATSPI_ROLE_LABEL) texts.push_back(accessible_name(child));
    collect_labels(child, texts);
  });
}

// The whole .minisig file, base64-encoded on one line, becomes the manifest's "signature"; a
// failing step records a test failure and may leave the answer empty.
std::string signature_of(const std::filesystem::path& archive) {
  auto sig = archive.string() + ".minisig";
  EXPECT_EQ(run_program({"minisign", "-S", "-s", MIRTEL_UPDATE_E2E_KEY, "-m", archive.string(), "-x", sig}),
            0);
  std::string signature;
  EXPECT_EQ(run_program({"base64", "-w0", sig}, &signature), 0);
  return signature;
}

}  // namespace

UpdateService::UpdateService(const TempDir& scratch, const std::filesystem::path& executable,
                             const std::string& new_version)
    : site_(MIRTEL_UPDATE_E2E_PORT) {
  auto pkg = scratch.path() / "pkg";
  std::filesystem::create_directories(pkg);
  // serve() may build a service again over the same scratch directory, where pkg/mirtel already
  // exists.
  std::filesystem::copy_file(executable, pkg / "mirtel", std::filesystem::copy_options::overwrite_existing);
  auto archive = scratch.path() / "mirtel.tar.gz";
  EXPECT_EQ(run_program({"tar", "-czf", archive.string(), "-C", pkg.string(), "mirtel"}), 0);
  const std::string signature = signature_of(archive);
  archive_ = read_file(archive);

  const std::string origin = "http://127.0.0.1:" + std::to_string(MIRTEL_UPDATE_E2E_PORT);
  const nlohmann::json entry = {{"url", origin + "/dl/mirtel.tar.gz"}, {"signature", signature}};
  manifest_ = nlohmann::json{{"version", new_version},
                             {"notes", "e2e"},
                             {"pub_date", "2026-12-01T00:00:00Z"},
                             {"platforms", {{"linux-x64", entry}}}}
                  .dump();
  site_.server().Get("/dl/latest.json", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest_, "application/json");
  });
  // archive_missing is read on each request, so a test can set it after construction and get a
  // 404.
  site_.server().Get("/dl/mirtel.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
    if (archive_missing) {
      res.status = 404;
      return;
    }
    res.set_content(archive_, "application/gzip");
  });
  started = site_.start();
}

std::vector<std::string> alert_texts() {
  // atspi_init runs once per process; if it failed, every call answers no texts.
  static const bool ready = atspi_init() >= 0;
  std::vector<std::string> texts;
  if (!ready) return texts;
  AccessiblePtr desktop(atspi_get_desktop(0));
  if (!desktop) return texts;
  // Windows come and go between two looks: never answer from a cached tree.
  atspi_accessible_clear_cache(desktop.get());
  for_each_child(desktop.get(), [&](AtspiAccessible* application) {
    // Only top-level windows with the alert role, of applications named "mirtel", are searched.
    if (accessible_name(application) != "mirtel") return;
    for_each_child(application, [&](AtspiAccessible* window) {
      if (accessible_role(window) == ATSPI_ROLE_ALERT) collect_labels(window, texts);
    });
  });
  return texts;
}

std::filesystem::path process_executable(pid_t pid) {
  std::error_code ec;
  // The error_code overload answers an empty path for a process that has gone instead of throwing.
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

std::optional<std::array<int, 3>> screen_colour(int x, int y) {
  std::string ppm;
  const std::string crop = "1x1+" + std::to_string(x) + "+" + std::to_string(y);
  if (run_program({"import", "-window", "root", "-crop", crop, "-depth", "8", "ppm:-"}, &ppm) != 0)
    return std::nullopt;
  // A binary PPM of one pixel: "P6", width, height and maximum, then three bytes.
  if (ppm.size() < 3 || ppm.compare(0, 2, "P6") != 0) return std::nullopt;
  // The pixel is the last three bytes, so the header's width, height and maximum need no parsing.
  const std::string_view rgb(ppm.data() + ppm.size() - 3, 3);
  return std::array<int, 3>{static_cast<unsigned char>(rgb[0]), static_cast<unsigned char>(rgb[1]),
                            static_cast<unsigned char>(rgb[2])};
}

}  // namespace mirtel::e2e
