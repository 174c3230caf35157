// Writing through a file descriptor and forcing it to the disk.
#pragma once

#include <string_view>

#include "base/outcome.h"

namespace mirtel {

// Writes all of data, resuming after interruptions and partial writes. A write that takes no
// bytes fails as an I/O error.
Outcome<void> write_all(int fd, std::string_view data);

// Forces the file's data to the disk, resuming after interruptions.
Outcome<void> sync_to_disk(int fd);

}  // namespace mirtel
