/*
 * Builds the text of a failed system call from its error number: the system's description followed
 * by the number.
 */
#include "base/outcome.h"

#include <cstring>

namespace mirtel {

std::string system_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace mirtel
