// Verification of minisign signatures (prehashed Ed25519 over BLAKE2b-512) with libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace mirtel::update {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public key given as the base64 of a whole minisign public-key file.
Outcome<MinisignPublicKey> parse_minisign_public_key(std::string_view file_base64);

// Reads a signature given as the base64 of a whole minisign signature file. Only the prehashed
// algorithm is accepted; the untrusted comment is skipped unread.
Outcome<MinisignSignature> parse_minisign_signature(std::string_view file_base64);

// Checks the signature of data and the global signature over the trusted comment.
Outcome<void> verify_minisign(std::span<const std::uint8_t> data, const MinisignSignature& sig,
                              const MinisignPublicKey& key);

}  // namespace mirtel::update
