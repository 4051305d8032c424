/*
 * Works out a client frame head's size from its first two bytes, then reads its fields once the
 * whole head has arrived.
 */
#include "peer/client_frame_head.hpp"

namespace qm::peer {

ClientHeadParse parseClientFrameHead(std::span<const std::uint8_t> bytes) {
  ClientHeadParse out;
  if (bytes.size() < 2) {
    out.need = 2 - bytes.size();
    return out;
  }
  const std::uint8_t len7 = bytes[1] & 0x7f;
  const std::size_t lengthBytes = len7 == 127 ? 8 : len7 == 126 ? 2 : 0;
  const bool masked = (bytes[1] & 0x80) != 0;
  // For example, len7 126 with the mask bit set gives 2 + 2 + 4 = 8; with 3 bytes in, need is 5.
  const std::size_t size = 2 + lengthBytes + (masked ? 4 : 0);
  if (bytes.size() < size) {
    out.need = size - bytes.size();
    return out;
  }
  ClientFrameHead& head = out.head;
  head.fin = (bytes[0] & 0x80) != 0;
  head.reserved = bytes[0] & 0x70;
  head.opcode = bytes[0] & 0x0f;
  head.masked = masked;
  head.payloadLength = len7;
  if (lengthBytes > 0) {
    head.payloadLength = 0;
    // Extended lengths are big-endian, 2 or 8 bytes.
    for (std::size_t i = 0; i < lengthBytes; ++i) head.payloadLength = (head.payloadLength << 8) | bytes[2 + i];
  }
  if (masked) {
    for (std::size_t i = 0; i < 4; ++i) head.maskKey[i] = bytes[2 + lengthBytes + i];
  }
  head.size = size;
  return out;
}

}  // namespace qm::peer
