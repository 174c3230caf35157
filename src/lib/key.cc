/*
 * Compares a caller's key with the expected one: for equal lengths it ORs each byte's XOR,
 * visiting every byte, and check_key turns a mismatch into "forbidden".
 */
#include "lib/key.h"

namespace mirtel {

bool same_secret(std::string_view expected, std::string_view given) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(given[i]);
  }
  return diff == 0;
}

Outcome<void> check_key(const Folders& folders, std::string_view given) {
  if (!same_secret(folders.key, given)) return fail("forbidden");
  return {};
}

}  // namespace mirtel
