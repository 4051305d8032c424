#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/crypto/random.hpp"

namespace qm {

void randomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; draw in pieces so any span size is served.
  while (!out.empty()) {
    const std::size_t n = out.size() < INT_MAX ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      std::fputs("random source failed\n", stderr);
      std::abort();
    }
    out = out.subspan(n);
  }
}

}  // namespace qm
