// The Windows headers depend on their order.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <climits>
#include <cstdlib>

#include "platform/crypto/random.hpp"

namespace qm {

void randomBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ULONG n = out.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(out.size());
    if (BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) std::abort();
    out = out.subspan(n);
  }
}

}  // namespace qm
