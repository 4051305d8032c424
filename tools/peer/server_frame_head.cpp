/*
 * Sizes and writes the head of a frame the relay sends. The length form comes from the payload
 * length unless the head forces one.
 */
#include "peer/server_frame_head.hpp"

namespace qm::peer {

namespace {

LengthForm formOf(const ServerFrameHead& head) {
  // A forced form is kept even when the length does not fit it, or would fit a shorter one.
  if (head.form != LengthForm::Shortest) return head.form;
  if (head.payloadLength <= 125) return LengthForm::Shortest;
  return head.payloadLength <= 0xffff ? LengthForm::Bits16 : LengthForm::Bits64;
}

std::size_t lengthBytes(LengthForm form) {
  switch (form) {
    case LengthForm::Bits16: return 2;
    case LengthForm::Bits64: return 8;
    case LengthForm::Shortest: break;
  }
  return 0;
}

}  // namespace

std::size_t serverFrameHeadSize(const ServerFrameHead& head) {
  // For example, 300 bytes with a mask key give 2 + 2 + 4 = 8.
  return 2 + lengthBytes(formOf(head)) + (head.maskKey ? 4 : 0);
}

std::size_t writeServerFrameHead(std::span<std::uint8_t> out, const ServerFrameHead& head) {
  const LengthForm form = formOf(head);
  const std::size_t extra = lengthBytes(form);
  const std::size_t size = 2 + extra + (head.maskKey ? 4 : 0);
  if (out.size() < size) return 0;
  // Bits outside each field's place are masked off.
  out[0] = static_cast<std::uint8_t>((head.fin ? 0x80 : 0) | (head.reserved & 0x70) | (head.opcode & 0x0f));
  const std::uint8_t maskBit = head.maskKey ? 0x80 : 0;
  const std::uint8_t len7 = form == LengthForm::Bits16   ? 126
                            : form == LengthForm::Bits64 ? 127
                                                         : static_cast<std::uint8_t>(head.payloadLength);
  out[1] = static_cast<std::uint8_t>(maskBit | len7);
  for (std::size_t i = 0; i < extra; ++i) {
    // The length is written big-endian. With Bits16 only the low 16 bits are written, because the
    // cast drops the rest.
    out[2 + i] = static_cast<std::uint8_t>(head.payloadLength >> (8 * (extra - 1 - i)));
  }
  if (head.maskKey) {
    for (std::size_t i = 0; i < 4; ++i) out[2 + extra + i] = (*head.maskKey)[i];
  }
  return size;
}

}  // namespace qm::peer
