#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qm {

// Frame opcodes (RFC 6455 section 5.2); 3-7 and 11-15 are reserved.
inline constexpr std::uint8_t kOpContinuation = 0x0;
inline constexpr std::uint8_t kOpText = 0x1;
inline constexpr std::uint8_t kOpBinary = 0x2;
inline constexpr std::uint8_t kOpClose = 0x8;
inline constexpr std::uint8_t kOpPing = 0x9;
inline constexpr std::uint8_t kOpPong = 0xA;

constexpr std::size_t kMaxFrameHeader = 14;
constexpr std::size_t kMaxControlPayload = 125;

using MaskKey = std::array<std::uint8_t, 4>;

struct FrameHeader {
  bool fin = false;
  bool rsv1 = false;
  bool rsv2 = false;
  bool rsv3 = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint8_t lengthField = 0;  // the 7-bit length as sent; 126 and 127 announce the 16- and 64-bit forms
  std::uint64_t payloadLength = 0;
  MaskKey maskKey{};     // zero unless masked
  std::size_t size = 0;  // header bytes, 2 to kMaxFrameHeader
};

// Either a complete header (need == 0), or the number of bytes that must be
// added to the input before the header can be read (need > 0, header unset).
struct HeaderParse {
  std::size_t need = 0;
  FrameHeader header;
};

// Reads the frame header at the start of bytes. Judges nothing: faults such as
// reserved bits or a 64-bit length with its top bit set are left to the caller.
HeaderParse parseFrameHeader(std::span<const std::uint8_t> bytes);

struct FrameOptions {
  std::uint8_t opcode = kOpBinary;
  bool fin = true;
  bool rsv1 = false;  // marks the first frame of a compressed message
};

// Header size of a masked client frame with this payload, in the shortest length form.
constexpr std::size_t clientFrameHeaderSize(std::uint64_t payloadLength) {
  return (payloadLength <= 125 ? 2 : payloadLength <= 0xffff ? 4 : 10) + 4;
}

// Writes the header of a masked client frame into out. Returns its size, or 0
// (writing nothing) when out is shorter than clientFrameHeaderSize(payloadLength).
std::size_t writeClientFrameHeader(std::span<std::uint8_t> out, const FrameOptions& options, const MaskKey& key,
                                   std::uint64_t payloadLength);

// Copies src into dst XORed with key, as if src began at byte keyOffset of the
// payload (so a payload may be masked in pieces). Masks min(dst, src) bytes and
// returns that count. src is only read; dst may be src itself, but the two must
// not overlap otherwise.
std::size_t maskCopy(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, const MaskKey& key,
                     std::size_t keyOffset = 0);

// Writes a whole client frame, header and masked payload, into out so that it
// can leave in one write. key must be fresh from randomBytes for every frame.
// Returns the frame size, or 0 (writing nothing) when out is too short.
std::size_t buildClientFrame(std::span<std::uint8_t> out, const FrameOptions& options, const MaskKey& key,
                             std::span<const std::uint8_t> payload);

struct ClosePayload {
  std::array<std::uint8_t, kMaxControlPayload> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// The payload of a close frame: the code in two big-endian bytes and the
// reason, cut to 125 bytes in all. Code 1005 (no status) gives an empty payload.
ClosePayload makeClosePayload(std::uint16_t code, std::string_view reason);

}  // namespace qm
