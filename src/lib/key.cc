#include "lib/key.h"

namespace mirtel {

Outcome<void> check_key(const Folders& folders, std::string_view given) {
  const std::string& key = folders.key;
  if (given.size() != key.size()) return fail("forbidden");
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    diff |= static_cast<unsigned char>(key[i]) ^ static_cast<unsigned char>(given[i]);
  }
  if (diff != 0) return fail("forbidden");
  return {};
}

}  // namespace mirtel
