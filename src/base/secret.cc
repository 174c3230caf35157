/*
 * Fills a buffer from getrandom and writes each byte as two lowercase hex digits; compares secrets
 * with a loop whose running time depends only on their length.
 */
#include "base/secret.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/hex.h"

namespace mirtel {

std::string random_hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop asks again for the rest; EINTR is
  // retried.
  while (got < count) {
    const ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  hex.reserve(2 * count);
  for (const unsigned char b : bytes) {
    hex += lower_hex_digits[b >> 4];
    hex += lower_hex_digits[b & 0xF];
  }
  return hex;
}

bool same_secret(std::string_view expected, std::string_view given) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Every byte's XOR is OR-ed into diff, with no early exit, so each call reads all bytes.
    diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(given[i]);
  }
  return diff == 0;
}

}  // namespace mirtel
