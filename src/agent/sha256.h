// SHA-256 as the service's manifests write it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace mirtel {

// 64 lowercase hexadecimal digits, first byte first.
std::string sha256_hex(std::span<const std::uint8_t> data);

}  // namespace mirtel
