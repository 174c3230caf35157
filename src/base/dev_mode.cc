/*
 * Reads MIRTEL_DEV on each call, accepting only the exact value "1".
 */
#include "base/dev_mode.h"

#include <cstdlib>
#include <string_view>

namespace mirtel {

bool is_dev_mode() {
  const char* value = std::getenv("MIRTEL_DEV");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace mirtel
