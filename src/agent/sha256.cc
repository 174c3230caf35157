#include "agent/sha256.h"

#include <sodium.h>

namespace mirtel {

std::string sha256_hex(std::span<const std::uint8_t> data) {
  // Hashing works without it; the call only sets up the library's CPU-specific code once.
  [[maybe_unused]] static const int init = sodium_init();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, data.data(), data.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

}  // namespace mirtel
