/*
 * Parses the head of a masked client frame, unmasks its payload a word at a time, and writes the
 * unmasked head of a final frame just before a payload already in place. The phase unmaskCopy
 * returns is passed to its next call, so a payload read in pieces unmasks as one run.
 */
#include "dev_relay/ws_server_frame.hpp"

#include <bit>
#include <cstring>

namespace qm::relay {

ClientFrameHead parseClientHead(std::span<const std::uint8_t> bytes) {
  ClientFrameHead head;
  // With fewer than two bytes, complete stays false and the caller waits for more.
  if (bytes.size() < 2) return head;
  head.fin = (bytes[0] & 0x80) != 0;
  head.reserved = bytes[0] & 0x70;
  head.opcode = bytes[0] & 0x0f;
  head.masked = (bytes[1] & 0x80) != 0;
  const std::uint8_t len7 = bytes[1] & 0x7f;
  std::size_t at = 2;
  if (len7 == 126) {
    if (bytes.size() < at + 2) return head;
    head.payloadSize = (std::uint64_t{bytes[2]} << 8) | bytes[3];
    at += 2;
  } else if (len7 == 127) {
    if (bytes.size() < at + 8) return head;
    for (int i = 0; i < 8; ++i) head.payloadSize = (head.payloadSize << 8) | bytes[at + static_cast<std::size_t>(i)];
    at += 8;
  } else {
    head.payloadSize = len7;
  }
  if (head.masked) {
    // A head cut off at any point returns with complete false, so headSize means something only
    // once complete is set.
    if (bytes.size() < at + 4) return head;
    head.maskKey = (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
                   (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
    at += 4;
  }
  head.headSize = at;
  head.complete = true;
  return head;
}

std::size_t unmaskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint32_t key,
                       std::size_t phase) {
  std::uint8_t keyBytes[4] = {static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                              static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
  phase &= 3;
  std::size_t i = 0;
  // The key rotated so that byte 0 of each word lines up with the current phase.
  std::uint8_t rotated[8];
  for (int k = 0; k < 8; ++k) rotated[k] = keyBytes[(phase + static_cast<std::size_t>(k)) & 3];
  std::uint64_t wide;
  // memcpy keeps the bytes in memory order, so the XOR below lines up byte for byte on any
  // endianness.
  std::memcpy(&wide, rotated, sizeof wide);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, sizeof w);
    w ^= wide;
    std::memcpy(dst + i, &w, sizeof w);
  }
  // The word loop stops at a multiple of 8 and rotated repeats every 4, so rotated[i & 7] gives
  // each tail byte its right key position.
  for (; i < n; ++i) dst[i] = src[i] ^ rotated[i & 7];
  // For example, phase 1 and n 6 return 3.
  return (phase + n) & 3;
}

std::size_t putServerHeadBefore(std::uint8_t* end, std::uint8_t opcode, std::uint64_t size) {
  std::size_t headSize = 2;
  if (size > 65'535) {
    headSize = 10;
  } else if (size > 125) {
    headSize = 4;
  }
  // The caller must leave headSize bytes free before end. For example, size 200 takes 4 bytes:
  // 0x80|opcode, 126, 0x00, 0xC8.
  std::uint8_t* p = end - headSize;
  p[0] = static_cast<std::uint8_t>(0x80 | opcode);
  if (headSize == 2) {
    p[1] = static_cast<std::uint8_t>(size);
  } else if (headSize == 4) {
    p[1] = 126;
    p[2] = static_cast<std::uint8_t>(size >> 8);
    p[3] = static_cast<std::uint8_t>(size);
  } else {
    p[1] = 127;
    for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
  }
  return headSize;
}

}  // namespace qm::relay
