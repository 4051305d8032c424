#include "peer/mask.hpp"

#include <cstring>

namespace qm::peer {

std::size_t applyMask(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const MaskKey& key,
                      std::size_t phase) {
  phase &= 3;
  // The key rotated so that each word's first byte meets the current phase.
  std::uint8_t rotated[8];
  for (std::size_t k = 0; k < 8; ++k) rotated[k] = key[(phase + k) & 3];
  std::uint64_t wide;
  std::memcpy(&wide, rotated, sizeof wide);
  std::size_t i = 0;
  // Each word is read before it is written, so dst may lie before src in one buffer.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, sizeof w);
    w ^= wide;
    std::memcpy(dst + i, &w, sizeof w);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ rotated[i & 7];
  return (phase + n) & 3;
}

}  // namespace qm::peer
