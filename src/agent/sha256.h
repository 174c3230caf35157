// SHA-256 as the service's manifests write it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace mirtel {

// 64 lowercase hexadecimal digits, first byte first.
std::string sha256_hex(std::span<const std::uint8_t> data);

// The same over data that comes in pieces.
class Sha256 {
 public:
  Sha256();
  void add(std::span<const std::uint8_t> piece);
  std::string hex();  // once, after the last piece

 private:
  alignas(64) unsigned char state_[128];  // crypto_hash_sha256_state, kept out of this header
};

}  // namespace mirtel
