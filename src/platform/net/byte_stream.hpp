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
  // After close() or cancel() a pending read completes with an error.
  virtual Task<ReadResult> readSome(asio::mutable_buffer buf) = 0;

  // Completes once all of buf is written, or with the error that stopped it.
  virtual Task<Error> writeAll(asio::const_buffer buf) = 0;

  // Aborts the pending read and write, which then complete with an error;
  // the stream is unusable for writing afterwards. Deadlines use it to cut a
  // step short, whether it waits to read or to write.
  virtual void cancel() = 0;

  // Ends the stream and releases the transport. Idempotent. Completes at once;
  // any orderly goodbye (a TLS close alert) is sent in the background.
  virtual void close() = 0;
};

}  // namespace qm
