#pragma once

#include <cstdint>

// Frame opcodes (RFC 6455, section 5.2); 3-7 and 11-15 are reserved.
namespace qm::peer {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

}  // namespace qm::peer
