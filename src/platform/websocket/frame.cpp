#include "platform/websocket/frame.hpp"

#include <algorithm>
#include <cstring>

namespace qm {
namespace {

std::uint64_t readBigEndian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void writeBigEndian(std::uint8_t* p, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

HeaderParse parseFrameHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return {2 - bytes.size(), {}};
  const std::uint8_t b0 = bytes[0];
  const std::uint8_t b1 = bytes[1];
  FrameHeader h;
  h.fin = (b0 & 0x80) != 0;
  h.rsv1 = (b0 & 0x40) != 0;
  h.rsv2 = (b0 & 0x20) != 0;
  h.rsv3 = (b0 & 0x10) != 0;
  h.opcode = b0 & 0x0f;
  h.masked = (b1 & 0x80) != 0;
  h.lengthField = b1 & 0x7f;
  const std::size_t extended = h.lengthField == 126 ? 2 : h.lengthField == 127 ? 8 : 0;
  h.size = 2 + extended + (h.masked ? 4 : 0);
  if (bytes.size() < h.size) return {h.size - bytes.size(), {}};
  h.payloadLength = extended == 0 ? h.lengthField : readBigEndian(bytes.data() + 2, extended);
  if (h.masked) std::memcpy(h.maskKey.data(), bytes.data() + 2 + extended, 4);
  return {0, h};
}

std::size_t writeClientFrameHeader(std::span<std::uint8_t> out, const FrameOptions& options, const MaskKey& key,
                                   std::uint64_t payloadLength) {
  const std::size_t size = clientFrameHeaderSize(payloadLength);
  if (out.size() < size) return 0;
  std::uint8_t* p = out.data();
  p[0] = static_cast<std::uint8_t>((options.fin ? 0x80 : 0) | (options.rsv1 ? 0x40 : 0) | (options.opcode & 0x0f));
  std::size_t at = 2;
  if (payloadLength <= 125) {
    p[1] = static_cast<std::uint8_t>(0x80 | payloadLength);
  } else if (payloadLength <= 0xffff) {
    p[1] = 0x80 | 126;
    writeBigEndian(p + 2, payloadLength, 2);
    at = 4;
  } else {
    p[1] = 0x80 | 127;
    writeBigEndian(p + 2, payloadLength, 8);
    at = 10;
  }
  std::memcpy(p + at, key.data(), key.size());
  return size;
}

std::size_t maskCopy(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, const MaskKey& key,
                     std::size_t keyOffset) {
  const std::size_t n = std::min(dst.size(), src.size());
  // The key rotated to this piece's phase, repeated over a word: byte i of the
  // word masks payload byte keyOffset + i, whatever the machine's byte order.
  std::uint8_t pattern[8];
  for (std::size_t i = 0; i < 8; ++i) pattern[i] = key[(keyOffset + i) & 3];
  std::uint64_t word;
  std::memcpy(&word, pattern, sizeof word);

  const std::uint8_t* s = src.data();
  std::uint8_t* d = dst.data();
  std::size_t i = 0;
  // Four 16-byte lanes a step, which every x86-64 has: the payload is masked
  // in place upstream, and a word array here went through the stack, a third
  // of this speed.
  using Lanes = std::uint64_t __attribute__((vector_size(16)));
  const Lanes wide = {word, word};
  for (; i + 64 <= n; i += 64) {
    Lanes v0, v1, v2, v3;
    std::memcpy(&v0, s + i, 16);
    std::memcpy(&v1, s + i + 16, 16);
    std::memcpy(&v2, s + i + 32, 16);
    std::memcpy(&v3, s + i + 48, 16);
    v0 ^= wide;
    v1 ^= wide;
    v2 ^= wide;
    v3 ^= wide;
    std::memcpy(d + i, &v0, 16);
    std::memcpy(d + i + 16, &v1, 16);
    std::memcpy(d + i + 32, &v2, 16);
    std::memcpy(d + i + 48, &v3, 16);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, s + i, sizeof v);
    v ^= word;
    std::memcpy(d + i, &v, sizeof v);
  }
  // i is a multiple of 8 here, so the tail starts at phase 0 of the pattern.
  for (std::size_t t = 0; i < n; ++i, ++t) d[i] = s[i] ^ pattern[t];
  return n;
}

std::size_t buildClientFrame(std::span<std::uint8_t> out, const FrameOptions& options, const MaskKey& key,
                             std::span<const std::uint8_t> payload) {
  const std::size_t headerSize = clientFrameHeaderSize(payload.size());
  if (out.size() < headerSize || out.size() - headerSize < payload.size()) return 0;
  writeClientFrameHeader(out, options, key, payload.size());
  maskCopy(out.subspan(headerSize), payload, key);
  return headerSize + payload.size();
}

ClosePayload makeClosePayload(std::uint16_t code, std::string_view reason) {
  ClosePayload p;
  if (code == 1005) return p;  // "no status" is never sent as a code
  writeBigEndian(p.bytes.data(), code, 2);
  const std::size_t reasonSize = std::min(reason.size(), kMaxControlPayload - 2);
  if (reasonSize > 0) std::memcpy(p.bytes.data() + 2, reason.data(), reasonSize);
  p.size = 2 + reasonSize;
  return p;
}

}  // namespace qm
