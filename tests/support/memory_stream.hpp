#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/net/byte_stream.hpp"

// Two connected byte streams in memory, on one event loop, with a fail
// counter that makes any chosen I/O step fail: the way to replay every error
// path of the code above a stream without sockets.
namespace qm::test {

enum class StreamOp { Read, Write };

// An operation that the fail counter failed: its kind and the size of the
// buffer it was given.
struct FailedOp {
  StreamOp op = StreamOp::Read;
  std::size_t size = 0;
};

// Counts the I/O operations of the streams that share it, from 0, and makes
// operation n fail, and every one after it: a transport once broken stays
// broken. A fail loop replays a test for n = 0, 1, 2, ... until a run ends
// before operation n, having failed each step once.
class FailCount {
 public:
  // Reads fail with readErr, writes with writeErr.
  FailCount(std::size_t n, Error readErr, Error writeErr);
  FailCount(std::size_t n, const Error& err) : FailCount(n, err, err) {}

  // Counts one operation; gives the error it must fail with, or none.
  Error step(StreamOp op, std::size_t size);

  std::size_t count() const { return count_; }  // operations counted so far
  bool fired() const { return failed_.has_value(); }
  const std::optional<FailedOp>& failed() const { return failed_; }  // the first one failed
  const Error& readError() const { return readErr_; }
  const Error& writeError() const { return writeErr_; }

 private:
  std::size_t n_;
  Error readErr_, writeErr_;
  std::size_t count_ = 0;
  std::optional<FailedOp> failed_;
};

struct MemoryStreamOptions {
  std::shared_ptr<FailCount> failCount;  // counts this end's reads and writes; none: nothing fails
  std::size_t maxReadSize = 0;           // the most one read gives, to cut input into pieces; 0: what fits
};

class MemoryPipe;

// One end. Every operation completes through the loop, as a socket's does,
// so the tasks around it interleave. Bytes written wait at the other end
// without bound, so a write never waits for a reader.
class MemoryStream final : public ByteStream {
 public:
  MemoryStream(std::shared_ptr<MemoryPipe> pipe, int side, MemoryStreamOptions options);
  ~MemoryStream() override;  // closes, as a socket's end does
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  // Completes with bytes sent from the other end, Error::eof() once it has
  // ended its sending and all was read, or an error after close() or
  // cancel(). At most one read and one write at a time: a second aborts.
  Task<ReadResult> readSome(asio::mutable_buffer buf) override;
  Task<Error> writeAll(asio::const_buffer buf) override;
  // Pending operations fail (with Condition::Timeout, as a cut-short socket
  // operation does), and so does every later one.
  void cancel() override;
  // Pending and later operations fail; the other end reads what was sent
  // before, then the end of the stream, and its writes fail.
  void close() override;

  // Ends this end's sending only, as a TCP shutdown does: the other end
  // reads the end of the stream after what was sent; this end still reads.
  void shutdownSend();

 private:
  std::shared_ptr<MemoryPipe> pipe_;
  int side_;
  MemoryStreamOptions options_;
};

// What both ends share. A test keeps it to look at ends it gave away.
class MemoryPipe {
 public:
  explicit MemoryPipe(asio::any_io_executor ex);
  ~MemoryPipe();

  bool closed(int side) const;
  // Operations started on either end and not yet completed.
  std::size_t pending() const;
  // Bytes sent to side and not read yet.
  std::size_t unread(int side) const;

 private:
  friend class MemoryStream;
  struct Side;
  asio::any_io_executor ex_;
  std::unique_ptr<Side> sides_[2];
};

struct MemoryStreamPair {
  static constexpr int kClient = 0;  // the end the code under test uses
  static constexpr int kPeer = 1;    // the test's own end

  std::unique_ptr<MemoryStream> client;
  std::unique_ptr<MemoryStream> peer;
  std::shared_ptr<const MemoryPipe> pipe;
};

MemoryStreamPair makeMemoryStreams(asio::any_io_executor ex, MemoryStreamOptions clientOptions = {},
                                   MemoryStreamOptions peerOptions = {});

}  // namespace qm::test
