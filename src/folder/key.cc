/*
 * Rejects a key that differs from the folders' per-launch key with "forbidden", and succeeds with
 * no value otherwise.
 */
#include "folder/key.h"

#include "base/secret.h"

namespace mirtel {

Outcome<void> check_key(const Folders& folders, std::string_view given) {
  if (!same_secret(folders.key, given)) return fail("forbidden");
  return {};
}

}  // namespace mirtel
