#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "peer/mask.hpp"
#include "peer/opcode.hpp"

// The head of a frame the relay sends (RFC 6455, section 5.2). Whatever a
// fault script asks for is written, including what a server must not send.
namespace qm::peer {

constexpr std::size_t kMaxServerFrameHead = 14;

enum class LengthForm {
  Shortest,  // 7 bits up to 125, 16 up to 65535, else 64
  Bits16,    // forced: the length's low 16 bits
  Bits64,    // forced
};

struct ServerFrameHead {
  std::uint8_t opcode = kBinary;
  bool fin = true;
  std::uint8_t reserved = 0;        // RSV1-3 where they stand in the first byte (0x40, 0x20, 0x10)
  std::uint64_t payloadLength = 0;  // as declared, which need not be what follows
  LengthForm form = LengthForm::Shortest;
  std::optional<MaskKey> maskKey = {};  // the mask bit and key; the caller masks the payload
};

std::size_t serverFrameHeadSize(const ServerFrameHead& head);

// Writes head at the start of out and returns its size, or 0 (writing
// nothing) when out is shorter than serverFrameHeadSize(head).
std::size_t writeServerFrameHead(std::span<std::uint8_t> out, const ServerFrameHead& head);

}  // namespace qm::peer
