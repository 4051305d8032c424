#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/websocket/frame.hpp"

namespace qm {

enum class ReadEventKind {
  None,           // more input is needed
  Message,        // a whole text or binary message
  Ping,           // answer with a pong carrying payload
  Pong,           // nothing to do
  Close,          // answer with a close carrying only closeCode (empty for 1005), then fail the read
  Fault,          // answer with close 1002 and fault as reason; the read fails with "websocket: " + fault
  LimitExceeded,  // answer with close 1009 when sendClose; the read fails with "websocket: read limit exceeded"
};

struct ReadEvent {
  ReadEventKind kind = ReadEventKind::None;
  std::uint8_t opcode = 0;                // Message: kOpText or kOpBinary, from its first frame
  bool compressed = false;                // Message: RSV1 was set on its first frame (permessage-deflate)
  std::span<const std::uint8_t> payload;  // Message, Ping, Pong
  int closeCode = 0;                      // Close
  std::string_view closeReason;           // Close: valid UTF-8
  std::string fault;                      // Fault
  bool sendClose = false;                 // LimitExceeded
};

struct FeedResult {
  ReadEvent event;
  std::size_t consumed = 0;  // bytes of the input used; the rest belongs to later events
};

// The receiving half of a client WebSocket connection as a state machine over
// bytes: it is fed what the transport delivers and yields whole messages,
// control frames and faults, doing no I/O itself.
//
// Views in an event (payload, closeReason) stay valid until the next call of
// feed, payloadWindow or commit, or the reader's end; copy what must live longer.
// Close, Fault and LimitExceeded are final: every later feed or commit returns
// the same event again and consumes nothing.
//
// Payload bytes are copied once at most: from the caller's read buffer into the
// message buffer by feed, or not at all when the caller reads straight into
// payloadWindow. The message buffer takes up to 1 MiB of what a frame declares
// at once; past that it doubles as data arrives (a realloc, which may move the
// bytes already held), so a header alone cannot make the reader hold much. It
// never grows past what the frames declare, is reused across messages and
// released after one larger than 64 KiB; an idle reader holds no heap memory
// until its first message.
class FrameReader {
 public:
  FrameReader() = default;
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Declared lengths of one message above limit fail with LimitExceeded; 0 means no limit.
  void setReadLimit(std::uint64_t limit) { limit_ = limit; }
  // Set once permessage-deflate is negotiated: RSV1 then marks a compressed message.
  void setCompression(bool negotiated) { compression_ = negotiated; }

  // Consumes input up to the end of the first event, or all of it when no event completes.
  FeedResult feed(std::span<const std::uint8_t> input);

  // Where the rest of the current data frame's payload goes; empty while a
  // header or a control frame is being read. A caller whose read buffer is
  // drained may read into it directly and then call commit with the count.
  std::span<std::uint8_t> payloadWindow();

  // Accounts for n bytes written into the last payloadWindow (n is cut to its
  // size); returns the event that this completes, if any.
  ReadEvent commit(std::size_t n);

  // Heap bytes the reader holds: the message buffer's capacity.
  std::size_t heldBytes() const { return msgCap_; }

 private:
  enum class State { Header, Payload, Done };

  ReadEvent onHeader(const FrameHeader& h);
  ReadEvent onFrameEnd();
  ReadEvent closeEvent();
  ReadEvent finish(ReadEvent ev);
  void startMessage();
  void reserve(std::size_t atLeast);
  void releaseDelivered();

  State state_ = State::Header;
  std::uint64_t limit_ = 0;
  bool compression_ = false;

  std::array<std::uint8_t, kMaxFrameHeader> header_{};
  std::size_t headerSize_ = 0;
  FrameHeader frame_;
  std::uint64_t remaining_ = 0;  // payload bytes of frame_ still to come

  bool fragmented_ = false;  // a data frame without FIN was accepted and its message is open
  std::uint8_t msgOpcode_ = 0;
  bool msgCompressed_ = false;
  std::uint64_t msgDeclared_ = 0;  // declared lengths of the open message's frames so far
  std::uint8_t* msg_ = nullptr;
  std::size_t msgSize_ = 0;
  std::size_t msgCap_ = 0;
  bool delivered_ = false;  // msg_ holds a message handed out in the last event

  std::array<std::uint8_t, kMaxControlPayload> control_{};
  std::size_t controlSize_ = 0;

  ReadEvent final_;
};

}  // namespace qm
