/*
 * Wraps libsodium's SHA-256, giving lowercase hex either in one call or piece by piece. The
 * library's state lives in a raw aligned buffer inside the object, so its header is not needed
 * elsewhere.
 */
#include "agent/sha256.h"

#include <sodium.h>

namespace mirtel {

// The header reserves 128 bytes for the library's state; the build fails here if that is too
// small.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);

std::string sha256_hex(std::span<const std::uint8_t> data) {
  Sha256 hash;
  hash.add(data);
  return hash.hex();
}

Sha256::Sha256() {
  // Hashing works without it; the call only sets up the library's CPU-specific code once.
  [[maybe_unused]] static const int init = sodium_init();
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}

void Sha256::add(std::span<const std::uint8_t> piece) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_), piece.data(), piece.size());
}

// final consumes the state, so calling hex a second time on the same object does not yield the
// same digest.
std::string Sha256::hex() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

}  // namespace mirtel
