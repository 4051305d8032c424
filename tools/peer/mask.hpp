#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// XOR masking of frame payloads (RFC 6455, section 5.3): the relay unmasks
// what a client sends, and masks frames of its own only in fault scripts.
namespace qm::peer {

// The four key bytes in wire order.
using MaskKey = std::array<std::uint8_t, 4>;

// XORs n bytes of src into dst with key, as if src began phase bytes into
// the key, and returns the phase after them, so that a payload split across
// reads is done piece by piece. XOR undoes itself: the same call masks and
// unmasks. A word at a time. dst may be src itself or lie before it in the
// same buffer (payloads packed to the buffer's front), never after it.
std::size_t applyMask(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const MaskKey& key, std::size_t phase);

// In place.
inline std::size_t applyMask(std::span<std::uint8_t> bytes, const MaskKey& key, std::size_t phase) {
  return applyMask(bytes.data(), bytes.data(), bytes.size(), key, phase);
}

}  // namespace qm::peer
