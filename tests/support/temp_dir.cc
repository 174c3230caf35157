/*
 * Makes a unique folder via mkdtemp, aborting on failure, and removes its whole tree on
 * destruction.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace mirtel::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "mirtel-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restores owner access on the top folder only; errors land in ec rather than throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace mirtel::testing
