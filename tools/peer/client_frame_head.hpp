#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "peer/mask.hpp"

// The relay's reading of a client frame head (RFC 6455, section 5.2).
namespace qm::peer {

struct ClientFrameHead {
  bool fin = false;
  std::uint8_t reserved = 0;  // RSV1-3 where they stand in the first byte (0x40, 0x20, 0x10)
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t payloadLength = 0;
  MaskKey maskKey{};     // zero unless masked
  std::size_t size = 0;  // head bytes, 2 to 14
};

// A complete head (need == 0), or how many more bytes must arrive before it
// can be read: exact once the first two bytes are in, which fix the head's size.
struct ClientHeadParse {
  std::size_t need = 0;
  ClientFrameHead head;  // set only when complete
};

// Reads the head at the start of bytes; what follows it is not looked at.
// Judges nothing: an unmasked frame, reserved bits, a control frame's length
// or a 64-bit length with its top bit set are for the caller to refuse.
ClientHeadParse parseClientFrameHead(std::span<const std::uint8_t> bytes);

}  // namespace qm::peer
