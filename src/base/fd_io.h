// Writing through a file descriptor.
#pragma once

#include <string_view>

#include "base/outcome.h"

namespace mirtel {

// Writes all of data, resuming after interruptions and partial writes. A write that takes no
// bytes fails as an I/O error.
Outcome<void> write_all(int fd, std::string_view data);

}  // namespace mirtel
