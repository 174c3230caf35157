// What the self-update end-to-end test needs besides the harness: the update service, the
// texts of the dialogs on screen, the processes around the application, and screen colours.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace mirtel::e2e {

// The update service on 127.0.0.1:MIRTEL_UPDATE_E2E_PORT: a manifest that offers version
// new_version, and the archive that holds `executable` as "mirtel", signed with the test key.
class UpdateService {
 public:
  UpdateService(const TempDir& scratch, const std::filesystem::path& executable,
                const std::string& new_version);

  int manifest_hits() { return site_.hits("/dl/latest.json"); }
  int archive_hits() { return site_.hits("/dl/mirtel.tar.gz"); }

  bool started = false;
  bool archive_missing = false;

 private:
  TestSite site_;
  std::string manifest_;
  std::string archive_;
};

// The texts of the labels in every alert that an application named "mirtel" shows, read
// through the accessibility bus.
std::vector<std::string> alert_texts();

// The file a process runs, as the kernel names it.
std::filesystem::path process_executable(pid_t pid);

// The colour of the screen's pixel at x, y, as red, green and blue.
std::optional<std::array<int, 3>> screen_colour(int x, int y);

}  // namespace mirtel::e2e
