#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/task.hpp"
#include "platform/net/byte_stream.hpp"
#include "platform/os/page_buffer.hpp"
#include "platform/websocket/send_buffer.hpp"

namespace qm {

struct WsMessage {
  std::uint8_t opcode = 0;                // 1 text, 2 binary
  std::span<const std::uint8_t> payload;  // valid until the next read
};

// A client WebSocket connection (RFC 6455). One reader and one writer task may
// use it at once; control replies are written from within reads and pass
// through the same single writer as data.
class WsConn {
 public:
  virtual ~WsConn() = default;

  // Reads the next whole message. Fails with a close error (1006 "unexpected
  // EOF" when the stream ends without a close frame), a protocol fault, the
  // read limit, or the transport's own error; the first failure is final.
  virtual Task<std::pair<WsMessage, Error>> readMessage() = 0;

  // Sends data as one binary message (fragmented past 64 KiB). The first
  // failed write is final; after a close frame was sent: "websocket: close sent".
  virtual Task<Error> writeBinary(std::span<const std::uint8_t> data) = 0;

  // As writeBinary for the first n bytes of buf's payload, without a copy: up
  // to 64 KiB leave as one frame whose header goes into the room in front and
  // whose payload is masked where it lies. buf's bytes are undefined after.
  virtual Task<Error> writeBinary(SendBuffer& buf, std::size_t n) = 0;

  // Inbound messages larger than this fail the read (close 1009).
  virtual void setReadLimit(std::uint64_t limit) = 0;

  // Ends the connection without a closing handshake. Idempotent; a pending
  // read or write then fails.
  virtual void close() = 0;
};

// The connection over stream once the server accepted the upgrade. readBuf
// holds, from buffered to bufferedEnd, bytes the server sent right behind its
// answer; they are read first. compression: permessage-deflate without
// context takeover was agreed.
// ex is the loop the connection runs on.
std::shared_ptr<WsConn> openWsConn(asio::any_io_executor ex, std::unique_ptr<ByteStream> stream, PageBuffer readBuf,
                                   std::size_t buffered, std::size_t bufferedEnd, bool compression);

}  // namespace qm
