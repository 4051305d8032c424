#include "support/memory_stream.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/scope_exit.hpp"

namespace qm::test {

namespace {

const Error& closedError() {
  static const Error kErr = Error::plain("memory stream: use of closed stream", Error::Condition::ConnectionClosed);
  return kErr;
}

const Error& cancelledError() {
  static const Error kErr = Error::plain("memory stream: operation cancelled", Error::Condition::Timeout);
  return kErr;
}

const Error& peerClosedError() {
  static const Error kErr = Error::plain("memory stream: peer closed");
  return kErr;
}

const Error& shutDownError() {
  static const Error kErr = Error::plain("memory stream: send after shutdown");
  return kErr;
}

// A broken contract is the caller's fault, not a failure to report.
[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "memory stream: %s\n", what);
  std::abort();
}

}  // namespace

FailCount::FailCount(std::size_t n, Error readErr, Error writeErr)
    : n_(n), readErr_(std::move(readErr)), writeErr_(std::move(writeErr)) {}

Error FailCount::step(StreamOp op, std::size_t size) {
  const std::size_t index = count_++;
  if (index < n_) return Error();
  if (!failed_) failed_ = FailedOp{op, size};
  return op == StreamOp::Read ? readErr_ : writeErr_;
}

struct MemoryPipe::Side {
  std::vector<std::uint8_t> inbox;  // bytes sent to this end, unread from inboxAt on
  std::size_t inboxAt = 0;
  bool inboxEnded = false;  // the other end sends no more
  bool closed = false;
  bool sendEnded = false;  // by shutdownSend
  bool cancelled = false;
  bool reading = false, writing = false;
  asio::steady_timer* readWake = nullptr;  // the pending read's, if it waits for bytes

  void wakeReader() {
    if (readWake != nullptr) readWake->cancel();
  }
};

MemoryPipe::MemoryPipe(asio::any_io_executor ex) : ex_(std::move(ex)) {
  for (auto& side : sides_) side = std::make_unique<Side>();
}

MemoryPipe::~MemoryPipe() = default;

bool MemoryPipe::closed(int side) const { return sides_[side]->closed; }

std::size_t MemoryPipe::pending() const {
  std::size_t n = 0;
  for (const auto& side : sides_) n += (side->reading ? 1 : 0) + (side->writing ? 1 : 0);
  return n;
}

std::size_t MemoryPipe::unread(int side) const { return sides_[side]->inbox.size() - sides_[side]->inboxAt; }

MemoryStream::MemoryStream(std::shared_ptr<MemoryPipe> pipe, int side, MemoryStreamOptions options)
    : pipe_(std::move(pipe)), side_(side), options_(std::move(options)) {}

MemoryStream::~MemoryStream() { close(); }

Task<ReadResult> MemoryStream::readSome(asio::mutable_buffer buf) {
  // The frame keeps what it needs: its end may be gone before the read completes.
  const std::shared_ptr<MemoryPipe> pipe = pipe_;
  const std::size_t most = options_.maxReadSize == 0 ? buf.size() : std::min(buf.size(), options_.maxReadSize);
  MemoryPipe::Side& me = *pipe->sides_[side_];
  if (me.reading) misuse("two reads at once");
  if (buf.size() == 0) misuse("a read into an empty buffer");
  me.reading = true;
  const ScopeExit done([&me] { me.reading = false; });
  const Error injected = options_.failCount ? options_.failCount->step(StreamOp::Read, buf.size()) : Error();
  co_await asio::post(pipe->ex_, asio::use_awaitable);
  for (;;) {
    if (injected) co_return ReadResult{0, injected};
    if (me.closed) co_return ReadResult{0, closedError()};
    if (me.cancelled) co_return ReadResult{0, cancelledError()};
    if (const std::size_t avail = me.inbox.size() - me.inboxAt; avail > 0) {
      const std::size_t n = std::min(avail, most);
      std::memcpy(buf.data(), me.inbox.data() + me.inboxAt, n);
      me.inboxAt += n;
      if (me.inboxAt == me.inbox.size()) {
        me.inbox.clear();
        me.inboxAt = 0;
      }
      co_return ReadResult{n, Error()};
    }
    if (me.inboxEnded) co_return ReadResult{0, Error::eof()};
    // Woken by bytes, the other end's end, close or cancel; it never expires on its own.
    asio::steady_timer wake(pipe->ex_, asio::steady_timer::time_point::max());
    me.readWake = &wake;
    const ScopeExit unhook([&me] { me.readWake = nullptr; });
    co_await wake.async_wait(kAsTuple);
  }
}

Task<Error> MemoryStream::writeAll(asio::const_buffer buf) {
  const std::shared_ptr<MemoryPipe> pipe = pipe_;
  MemoryPipe::Side& me = *pipe->sides_[side_];
  MemoryPipe::Side& other = *pipe->sides_[1 - side_];
  if (me.writing) misuse("two writes at once");
  me.writing = true;
  const ScopeExit done([&me] { me.writing = false; });
  const Error injected = options_.failCount ? options_.failCount->step(StreamOp::Write, buf.size()) : Error();
  co_await asio::post(pipe->ex_, asio::use_awaitable);
  if (injected) co_return injected;
  if (me.closed) co_return closedError();
  if (me.cancelled) co_return cancelledError();
  if (me.sendEnded) co_return shutDownError();
  if (other.closed) co_return peerClosedError();
  const auto* bytes = static_cast<const std::uint8_t*>(buf.data());
  other.inbox.insert(other.inbox.end(), bytes, bytes + buf.size());
  other.wakeReader();
  co_return Error();
}

void MemoryStream::cancel() {
  MemoryPipe::Side& me = *pipe_->sides_[side_];
  me.cancelled = true;
  me.wakeReader();
}

void MemoryStream::close() {
  MemoryPipe::Side& me = *pipe_->sides_[side_];
  if (me.closed) return;
  me.closed = true;
  me.inbox.clear();
  me.inboxAt = 0;
  me.wakeReader();
  MemoryPipe::Side& other = *pipe_->sides_[1 - side_];
  other.inboxEnded = true;
  other.wakeReader();
}

void MemoryStream::shutdownSend() {
  MemoryPipe::Side& me = *pipe_->sides_[side_];
  if (me.closed || me.sendEnded) return;
  me.sendEnded = true;
  MemoryPipe::Side& other = *pipe_->sides_[1 - side_];
  other.inboxEnded = true;
  other.wakeReader();
}

MemoryStreamPair makeMemoryStreams(asio::any_io_executor ex, MemoryStreamOptions clientOptions,
                                   MemoryStreamOptions peerOptions) {
  auto pipe = std::make_shared<MemoryPipe>(std::move(ex));
  MemoryStreamPair pair;
  pair.client = std::make_unique<MemoryStream>(pipe, MemoryStreamPair::kClient, std::move(clientOptions));
  pair.peer = std::make_unique<MemoryStream>(pipe, MemoryStreamPair::kPeer, std::move(peerOptions));
  pair.pipe = std::move(pipe);
  return pair;
}

}  // namespace qm::test
