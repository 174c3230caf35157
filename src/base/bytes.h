// A run of bytes: file contents, request and response bodies, archives.
#pragma once

#include <cstdint>
#include <vector>

namespace mirtel {

using Bytes = std::vector<std::uint8_t>;

}  // namespace mirtel
