#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/stream.hpp"
#include "platform/tls.hpp"

namespace qm {

struct DialSettings {
  // One budget for resolution, connect, TLS handshake and the upgrade.
  std::chrono::milliseconds handshakeTimeout{10'000};
};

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
  // read limit, or the transport's own error.
  virtual Task<std::pair<WsMessage, Error>> readMessage() = 0;

  // Sends data as one binary message (fragmented past 64 KiB). The first
  // failed write is final; after a close frame was sent: "websocket: close sent".
  virtual Task<Error> writeBinary(std::span<const std::uint8_t> data) = 0;

  // Room a caller of writeBinaryFramed leaves in front of the payload.
  static constexpr std::size_t kFrameHeadroom = 14;

  // As writeBinary for the payload frame.subspan(kFrameHeadroom), without a
  // copy: up to 64 KiB leave as one frame whose header is written into the
  // room in front and whose payload is masked where it lies. The caller gets
  // frame back as scratch: its bytes are undefined after the write.
  virtual Task<Error> writeBinaryFramed(std::span<std::uint8_t> frame) = 0;

  // Inbound messages larger than this fail the read (close 1009).
  virtual void setReadLimit(std::uint64_t limit) = 0;

  // Ends the connection without a closing handshake. Idempotent; a pending
  // read or write then fails.
  virtual void close() = 0;
};

// Parses urlText (a wss URL), connects and upgrades. The error texts never
// hold the URL's query or fragment.
Task<std::pair<std::shared_ptr<WsConn>, Error>> dialWebSocket(asio::any_io_executor ex, std::string_view urlText,
                                                              const DialSettings& settings);

// The opening handshake over an established stream; host is the Host header,
// target the request target.
Task<std::pair<std::shared_ptr<WsConn>, Error>> upgradeWebSocket(std::unique_ptr<ByteStream> stream,
                                                                 std::string host, std::string target,
                                                                 Deadline deadline);

}  // namespace qm
