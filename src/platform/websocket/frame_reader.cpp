/*
 * Turns raw transport bytes into WebSocket events. feed copies bytes through a small header
 * buffer, then into either the control buffer or the growing message buffer, and hands each
 * finished header to onHeader and each finished payload to onFrameEnd. A caller may skip that copy
 * by writing straight into payloadWindow and reporting the count through commit. Close, fault and
 * limit outcomes go through finish, which latches them into final_ so later calls repeat them.
 * releaseDelivered runs before new bytes land, so a delivered message's view stays valid until the
 * next feed or payloadWindow call.
 */
#include "platform/websocket/frame_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/websocket/read_policy.hpp"

namespace qm {
namespace {

using ws::kMinPayloadWindow;
using ws::kRetainedCapacity;
using ws::kTrustedChunk;

// Opcodes 0x8 to 0xF have bit 3 set: close, ping, pong and the reserved control codes.
bool isControl(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

bool isValidCloseCode(int code) {
  // 1004 to 1006 and 1014 to 2999 are refused; 1005 and 1006 only describe a missing status or a
  // dropped connection and never appear on the wire.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    // 0xC0 and 0xC1 fall through to the final else, because any two-byte form they start is
    // overlong.
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c == 0xe0) {
      // A lead byte of 0xE0 needs a second byte of at least 0xA0: E0 80 80 would be an overlong
      // U+0000 and is refused.
      extra = 2, lo = 0xa0;
    } else if (c == 0xed) {
      // A lead byte of 0xED with a second byte of at most 0x9F excludes ED A0 80 to ED BF BF, the
      // UTF-16 surrogates.
      extra = 2, hi = 0x9f;
    } else if (c >= 0xe1 && c <= 0xef) {
      extra = 2;
    } else if (c == 0xf0) {
      extra = 3, lo = 0x90;
    } else if (c >= 0xf1 && c <= 0xf3) {
      extra = 3;
    } else if (c == 0xf4) {
      // A lead byte of 0xF4 with a second byte of at most 0x8F stops at U+10FFFF, so F4 90 80 80
      // is refused.
      extra = 3, hi = 0x8f;
    } else {
      return false;
    }
    // This catches a sequence cut off by the end of the input. For example, C3 as the last byte
    // gives 0 bytes left against 1 needed.
    if (s.size() - i - 1 < extra) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

ReadEvent faultEvent(std::string text) {
  ReadEvent ev;
  ev.kind = ReadEventKind::Fault;
  ev.fault = std::move(text);
  return ev;
}

ReadEvent limitEvent(bool sendClose) {
  ReadEvent ev;
  ev.kind = ReadEventKind::LimitExceeded;
  ev.sendClose = sendClose;
  return ev;
}

}  // namespace

FrameReader::~FrameReader() { std::free(msg_); }

FeedResult FrameReader::feed(std::span<const std::uint8_t> input) {
  // Once finished, the reader consumes nothing, so the caller sees the same final event with 0
  // consumed.
  if (state_ == State::Done) return {final_, 0};
  releaseDelivered();
  std::size_t used = 0;
  for (;;) {
    if (state_ == State::Header) {
      // Only header bytes are gathered here, never more than the header needs.
      HeaderParse r = parseFrameHeader({header_.data(), headerSize_});
      while (r.need > 0) {
        // parseFrameHeader reports exactly how many bytes it still lacks, so payload bytes are
        // never pulled into header_. For example, a first byte pair with length field 126 asks for
        // 2 more bytes.
        const std::size_t take = std::min(r.need, input.size() - used);
        if (take == 0) return {{}, used};
        std::memcpy(header_.data() + headerSize_, input.data() + used, take);
        headerSize_ += take;
        used += take;
        r = parseFrameHeader({header_.data(), headerSize_});
      }
      headerSize_ = 0;
      // A header may finish the frame at once. A zero-length frame reaches the remaining_ == 0
      // check below without reading any payload.
      if (ReadEvent ev = onHeader(r.header); ev.kind != ReadEventKind::None) return {std::move(ev), used};
    } else {
      const std::size_t avail = input.size() - used;
      if (avail == 0) return {{}, used};
      // The frame's remaining length caps the copy, so bytes of the next frame stay in the input.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, avail));
      if (isControl(frame_.opcode)) {
        // onHeader has already refused control frames above 125 bytes, so this copy fits control_.
        std::memcpy(control_.data() + controlSize_, input.data() + used, take);
        controlSize_ += take;
      } else {
        reserve(msgSize_ + take);
        std::memcpy(msg_ + msgSize_, input.data() + used, take);
        msgSize_ += take;
      }
      used += take;
      remaining_ -= take;
    }
    if (state_ == State::Payload && remaining_ == 0) {
      if (ReadEvent ev = onFrameEnd(); ev.kind != ReadEventKind::None) return {std::move(ev), used};
    }
  }
}

std::span<std::uint8_t> FrameReader::payloadWindow() {
  if (state_ != State::Payload || isControl(frame_.opcode)) return {};
  releaseDelivered();
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kMinPayloadWindow));
  // The buffer grows only when its free space is below the minimum window. A larger existing gap
  // is handed out as is, capped at what the frame still owes.
  if (msgCap_ - msgSize_ < wanted) reserve(msgSize_ + wanted);
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, msgCap_ - msgSize_));
  return {msg_ + msgSize_, size};
}

ReadEvent FrameReader::commit(std::size_t n) {
  if (state_ == State::Done) return final_;
  if (state_ != State::Payload || isControl(frame_.opcode)) return {};
  // Callers that report more than they were given are clamped to the free space and to the frame's
  // remainder, so msgSize_ can never pass msgCap_.
  n = static_cast<std::size_t>(std::min<std::uint64_t>({n, msgCap_ - msgSize_, remaining_}));
  msgSize_ += n;
  remaining_ -= n;
  if (remaining_ == 0) return onFrameEnd();
  return {};
}

ReadEvent FrameReader::onHeader(const FrameHeader& h) {
  frame_ = h;
  // A length no sender can mean; refused before anything else, without a close frame.
  if (h.lengthField == 127 && (h.payloadLength >> 63) != 0) return finish(limitEvent(false));

  std::string faults;
  auto fault = [&faults](std::string_view text) {
    if (!faults.empty()) faults += ", ";
    faults += text;
  };
  const bool startsMessage = h.opcode == kOpText || h.opcode == kOpBinary;
  // With permessage-deflate, RSV1 marks the first frame of a compressed message; nothing else may carry it.
  if (h.rsv1 && !(compression_ && startsMessage)) fault("RSV1 set");
  if (h.rsv2) fault("RSV2 set");
  if (h.rsv3) fault("RSV3 set");
  switch (h.opcode) {
    case kOpClose:
    case kOpPing:
    case kOpPong:
      if (h.lengthField > kMaxControlPayload) fault("len > 125 for control");
      if (!h.fin) fault("FIN not set on control");  // control frames cannot be fragmented
      break;
    case kOpText:
    case kOpBinary:
      // A data frame that starts a message while a previous message is still open breaks the
      // interleaving rule. Only control frames may arrive between fragments.
      if (fragmented_) fault("data before FIN");  // a new message inside an open one
      break;
    case kOpContinuation:
      if (!fragmented_) fault("continuation after FIN");  // nothing to continue
      break;
    default: fault("bad opcode " + std::to_string(h.opcode));
  }
  if (h.masked) fault("bad MASK");  // a server must not mask its frames
  if (!faults.empty()) return finish(faultEvent(std::move(faults)));

  remaining_ = h.payloadLength;
  state_ = State::Payload;
  // Control frames leave msgOpcode_, msgSize_ and fragmented_ alone, so a ping between two
  // fragments keeps the open message intact.
  if (isControl(h.opcode)) {
    controlSize_ = 0;
    return {};
  }
  if (startsMessage) {
    msgOpcode_ = h.opcode;
    msgCompressed_ = h.rsv1;
    msgDeclared_ = 0;
    msgSize_ = 0;
  }
  // The limit counts what the frames declare, so an oversized message is refused before its bytes arrive.
  // A total past the signed 64-bit range is no length at all: refused like the top-bit length, without a close frame.
  constexpr auto kMaxTotal = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Comparing against the remaining headroom avoids overflowing the sum. With 2^62 already
  // declared, a further 2^62 + 1 would pass the signed maximum and is refused here.
  if (h.payloadLength > kMaxTotal - msgDeclared_) return finish(limitEvent(false));
  msgDeclared_ += h.payloadLength;
  // The limit is checked against the running total of declared lengths. With a limit of 1000,
  // frames declaring 600 and then 500 fail on the second header.
  if (limit_ > 0 && msgDeclared_ > limit_) return finish(limitEvent(true));
  fragmented_ = !h.fin;
  return {};
}

ReadEvent FrameReader::onFrameEnd() {
  state_ = State::Header;
  ReadEvent ev;
  switch (frame_.opcode) {
    case kOpPing:
    case kOpPong:
      ev.kind = frame_.opcode == kOpPing ? ReadEventKind::Ping : ReadEventKind::Pong;
      ev.payload = {control_.data(), controlSize_};
      return ev;
    case kOpClose: return closeEvent();
    default:
      // A data frame without FIN returns an event of kind None, and feed keeps looping over the
      // rest of its input.
      if (!frame_.fin) return ev;
      // This marks the buffer as handed out. The next feed or payloadWindow call empties it
      // through releaseDelivered, not this call, so the payload view stays valid in between.
      delivered_ = true;
      ev.kind = ReadEventKind::Message;
      ev.opcode = msgOpcode_;
      ev.compressed = msgCompressed_;
      ev.payload = {msg_, msgSize_};
      return ev;
  }
}

ReadEvent FrameReader::closeEvent() {
  ReadEvent ev;
  ev.kind = ReadEventKind::Close;
  if (controlSize_ < 2) {
    ev.closeCode = 1005;  // no status; a lone byte cannot hold a code either
    return finish(std::move(ev));
  }
  const int code = (control_[0] << 8) | control_[1];
  if (!isValidCloseCode(code)) return finish(faultEvent("bad close code " + std::to_string(code)));
  const std::span<const std::uint8_t> reason(control_.data() + 2, controlSize_ - 2);
  if (!isValidUtf8(reason)) return finish(faultEvent("invalid utf8 payload in close frame"));
  ev.closeCode = code;
  ev.closeReason = {reinterpret_cast<const char*>(reason.data()), reason.size()};
  return finish(std::move(ev));
}

ReadEvent FrameReader::finish(ReadEvent ev) {
  state_ = State::Done;
  final_ = ev;
  return ev;
}

void FrameReader::reserve(std::size_t atLeast) {
  if (atLeast <= msgCap_) return;
  // Double, or take a first trusted chunk, but never past what the frames declared.
  const auto declared =
      static_cast<std::size_t>(std::min<std::uint64_t>(msgDeclared_, std::numeric_limits<std::size_t>::max()));
  // Doubling is skipped when it would overflow size_t; the current capacity is kept as the step
  // instead.
  const std::size_t step = msgCap_ > std::numeric_limits<std::size_t>::max() / 2 ? msgCap_ : 2 * msgCap_;
  // The target is at least the bytes needed right now. Beyond that, growth is capped by the
  // declared total. When a message declares 300 bytes and kTrustedChunk is larger than that, a
  // first call with nothing held allocates exactly 300.
  const std::size_t target = std::max(atLeast, std::min(declared, std::max(step, kTrustedChunk)));
  void* grown;
  if (msgSize_ == 0) {
    // Nothing to keep: a fresh block spares copying stale bytes.
    std::free(msg_);
    msg_ = nullptr;
    msgCap_ = 0;
    grown = std::malloc(target);
  } else {
    grown = std::realloc(msg_, target);
  }
  // Both paths leave a consistent state on failure. realloc keeps the old block in place, and the
  // malloc path has already cleared msg_ and msgCap_.
  if (grown == nullptr) throw std::bad_alloc();
  msg_ = static_cast<std::uint8_t*>(grown);
  msgCap_ = target;
}

void FrameReader::releaseDelivered() {
  if (!delivered_) return;
  delivered_ = false;
  msgSize_ = 0;
  msgDeclared_ = 0;
  // Buffers up to kRetainedCapacity are kept for the next message; larger ones are freed so one
  // big message does not pin memory.
  if (msgCap_ > kRetainedCapacity) {
    std::free(msg_);
    msg_ = nullptr;
    msgCap_ = 0;
  }
}

}  // namespace qm
