#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The relay's side of RFC 6455 framing, kept apart from the client's codec:
// frames from a client arrive masked, frames to it leave unmasked.
namespace qm::relay {

constexpr std::size_t kMaxServerHeader = 10;

// A client frame's head; complete is false until all of it has arrived.
struct ClientFrameHead {
  bool complete = false;
  bool fin = false;
  bool masked = false;
  std::uint8_t opcode = 0;
  std::uint8_t reserved = 0;  // RSV1-3, as the top bits of the first byte
  std::uint64_t payloadSize = 0;
  std::uint32_t maskKey = 0;  // the four key bytes in wire order, read big-endian
  std::size_t headSize = 0;
};

ClientFrameHead parseClientHead(std::span<const std::uint8_t> bytes);

// XORs n bytes from src into dst (which may be src) with the key, starting at
// phase bytes into it; returns the phase after them. A word at a time.
std::size_t unmaskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint32_t key, std::size_t phase);

// Writes a final unmasked frame head for size payload bytes so that it ends
// exactly at end; returns its size.
std::size_t putServerHeadBefore(std::uint8_t* end, std::uint8_t opcode, std::uint64_t size);

}  // namespace qm::relay
