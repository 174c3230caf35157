#include "base/executable_path.h"

#include <system_error>

namespace mirtel {

Outcome<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(system_error_text(ec.value()));
  return path;
}

}  // namespace mirtel
