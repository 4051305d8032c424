#pragma once

#include <asio/buffer.hpp>
#include <cstddef>

#include "platform/base/error.hpp"
#include "platform/base/task.hpp"

namespace qm {

struct ReadResult {
  std::size_t n = 0;  // bytes read; > 0 exactly when err is empty
  Error err;          // Error::eof() at the end of the stream
};

// The byte stream the WebSocket client is written against: the TLS stream in
// production, an in-memory pipe in tests. At most one read and one write may
// be pending at a time.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Completes with some bytes, end of stream, or the error that stopped it.
  virtual Task<ReadResult> readSome(asio::mutable_buffer buf) = 0;

  // Completes once all of buf is written, or with the error that stopped it.
  virtual Task<Error> writeAll(asio::const_buffer buf) = 0;

  // Gives up on the stream's I/O for good: the pending read and write, and
  // every later one, complete with the operation's i/o timeout (Condition::
  // Timeout). A step cut short may leave a partial record behind, so no later
  // byte may follow it. Deadlines use it, whatever the step waits for; the
  // owner still closes the stream.
  virtual void cancel() = 0;

  // Ends the stream and releases the transport. Idempotent. Completes at once;
  // any orderly goodbye (a TLS close alert) is sent in the background, never
  // behind a write that was cut short. The pending read and write, and every
  // later one, complete with the closed-connection error, also after cancel().
  virtual void close() = 0;
};

}  // namespace qm
