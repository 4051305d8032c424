#include "platform/websocket.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <optional>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/page_buffer.hpp"
#include "platform/url.hpp"
#include "platform/ws_deflate.hpp"
#include "platform/ws_frame.hpp"
#include "platform/ws_handshake.hpp"
#include "platform/ws_reader.hpp"

namespace qm {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The response head must fit in the read buffer; frames are read through its
// first TLS record's worth, the rest of a large payload straight into the
// message, so pages past that are touched only by a large head.
constexpr std::size_t kReadBufferSize = 65'536;
constexpr std::size_t kFrameReadSize = 16'384;
constexpr std::size_t kMaxFramePayload = 65'536;
constexpr std::size_t kWriteBufferSize = kMaxFramePayload + kMaxFrameHeader;
static_assert(WsConn::kFrameHeadroom == kMaxFrameHeader);
constexpr std::size_t kMaxResponseHead = kReadBufferSize;
constexpr std::size_t kRefusalBodyBytes = 1'024;
constexpr auto kControlWriteWait = std::chrono::seconds(1);
// Reading straight into the message buffer pays once a frame's rest is this big.
constexpr std::size_t kDirectReadMin = 16'384;

const Error& closeSentError() {
  static const Error kErr = Error::plain("websocket: close sent");
  return kErr;
}

const Error& writeTimeoutError() {
  static const Error kErr = Error::plain("websocket: write timeout");
  return kErr;
}

const Error& badHandshakeError() {
  static const Error kErr = Error::plain("websocket: bad handshake");
  return kErr;
}

// Fresh mask keys from the cryptographic source, fetched a batch at a time.
class MaskKeys {
 public:
  MaskKey next() {
    if (used_ == pool_.size()) {
      randomBytes(pool_);
      used_ = 0;
    }
    MaskKey key;
    std::copy_n(pool_.begin() + static_cast<std::ptrdiff_t>(used_), key.size(), key.begin());
    used_ += key.size();
    return key;
  }

 private:
  std::array<std::uint8_t, 256> pool_{};
  std::size_t used_ = pool_.size();
};

MaskKeys& maskKeys() {
  static thread_local MaskKeys keys;
  return keys;
}

// The one writer of a connection: data and control frames take turns, so
// they never interleave on the wire. The lock passes straight to the next waiter.
class WriterLock {
 public:
  explicit WriterLock(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Completes true once the lock is ours, false if deadline passed first.
  Task<bool> acquire(std::optional<Deadline> deadline) {
    if (!held_) {
      held_ = true;
      co_return true;
    }
    Waiter w{asio::steady_timer(ex_)};
    w.timer.expires_at(deadline.value_or(Deadline::max()));
    waiters_.push_back(&w);
    co_await w.timer.async_wait(kAsTuple);
    if (w.granted) co_return true;
    std::erase(waiters_, &w);
    co_return false;
  }

  void release() {
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

 private:
  struct Waiter {
    asio::steady_timer timer;
    bool granted = false;
  };
  asio::any_io_executor ex_;
  bool held_ = false;
  std::deque<Waiter*> waiters_;
};

class WsConnImpl final : public WsConn, public std::enable_shared_from_this<WsConnImpl> {
 public:
  WsConnImpl(asio::any_io_executor ex, std::unique_ptr<ByteStream> stream, PageBuffer readBuf,
             std::size_t buffered, std::size_t bufferedEnd, bool compression)
      : ex_(std::move(ex)),
        stream_(std::move(stream)),
        readBuf_(std::move(readBuf)),
        readStart_(buffered),
        readEnd_(bufferedEnd),
        compression_(compression),
        writer_(ex_) {
    reader_.setCompression(compression);
  }

  void setReadLimit(std::uint64_t limit) override {
    limit_ = limit;
    reader_.setReadLimit(limit);
  }

  void close() override { stream_->close(); }

  Task<Error> writeBinary(std::span<const std::uint8_t> data) override {
    co_await writer_.acquire(std::nullopt);
    Error err = writeErr_;
    if (!err) err = co_await writeMessage(data);
    writer_.release();
    co_return err;
  }

  Task<Error> writeBinaryFramed(std::span<std::uint8_t> frame) override {
    const std::span<std::uint8_t> payload = frame.subspan(kFrameHeadroom);
    co_await writer_.acquire(std::nullopt);
    Error err = writeErr_;
    if (!err) {
      if (compression_ || payload.size() > kMaxFramePayload) {
        err = co_await writeMessage(payload);
      } else {
        // The header goes right in front of the payload, which is masked where it lies.
        const std::size_t headerSize = clientFrameHeaderSize(payload.size());
        const std::span<std::uint8_t> out = frame.subspan(kFrameHeadroom - headerSize);
        const MaskKey key = maskKeys().next();
        writeClientFrameHeader(out, FrameOptions{kOpBinary, true, false}, key, payload.size());
        maskCopy(payload, payload, key);
        err = co_await stream_->writeAll(asio::buffer(out.data(), out.size()));
        if (err) writeErr_ = err;
      }
    }
    writer_.release();
    co_return err;
  }

  Task<std::pair<WsMessage, Error>> readMessage() override {
    if (readErr_) co_return std::pair{WsMessage{}, readErr_};
    for (;;) {
      ReadEvent ev;
      if (readStart_ < readEnd_) {
        const FeedResult r = reader_.feed({readBuf_.data() + readStart_, readEnd_ - readStart_});
        readStart_ += r.consumed;
        ev = r.event;
      } else {
        readStart_ = readEnd_ = 0;
        const std::span<std::uint8_t> window = reader_.payloadWindow();
        const bool direct = window.size() >= kDirectReadMin;
        const auto into = direct ? asio::buffer(window.data(), window.size())
                                 : asio::buffer(readBuf_.data(), kFrameReadSize);
        auto [n, err] = co_await stream_->readSome(into);
        if (err) {
          readErr_ = err.isEof() ? Error::close(1006, "unexpected EOF") : err;
          co_return std::pair{WsMessage{}, readErr_};
        }
        if (direct) {
          ev = reader_.commit(n);
        } else {
          readEnd_ = n;
        }
      }
      if (ev.kind == ReadEventKind::None || ev.kind == ReadEventKind::Pong) continue;
      if (ev.kind == ReadEventKind::Message) {
        if (!ev.compressed) co_return std::pair{WsMessage{ev.opcode, ev.payload}, Error()};
        const InflateStatus status = inflateMessage(ev.payload, limit_, inflated_);
        if (status == InflateStatus::Ok) co_return std::pair{WsMessage{ev.opcode, inflated_}, Error()};
        if (status == InflateStatus::ReadLimit) {
          ReadEvent limit;
          limit.kind = ReadEventKind::LimitExceeded;
          limit.sendClose = true;
          co_return std::pair{WsMessage{}, co_await failRead(limit)};
        }
        readErr_ = Error::plain("websocket: corrupt compressed message");
        co_return std::pair{WsMessage{}, readErr_};
      }
      if (ev.kind == ReadEventKind::Ping) {
        // The payload view lasts only until the next feed; the reply needs its own copy.
        std::vector<std::uint8_t> payload(ev.payload.begin(), ev.payload.end());
        const Error err = co_await writeControl(kOpPong, payload);
        if (err && err.message() != closeSentError().message() && !isTimeout(err)) {
          readErr_ = err;
          co_return std::pair{WsMessage{}, readErr_};
        }
        continue;
      }
      co_return std::pair{WsMessage{}, co_await failRead(ev)};
    }
  }

 private:
  static bool isTimeout(const Error& err) {
    const Error cause = err.kind() == Error::Kind::Net ? err.inner() : err;
    return cause.message() == "i/o timeout" || cause.message() == writeTimeoutError().message();
  }

  // Close, fault or limit: answer the relay as the protocol asks, then fail for good.
  Task<Error> failRead(const ReadEvent& ev) {
    if (ev.kind == ReadEventKind::Close) {
      readErr_ = Error::close(ev.closeCode, std::string(ev.closeReason));
      const ClosePayload reply = makeClosePayload(static_cast<std::uint16_t>(ev.closeCode), "");
      co_await writeControl(kOpClose, reply.view());
    } else if (ev.kind == ReadEventKind::Fault) {
      readErr_ = Error::plain("websocket: " + ev.fault);
      const ClosePayload reply = makeClosePayload(1002, ev.fault);
      co_await writeControl(kOpClose, reply.view());
    } else {
      readErr_ = Error::plain("websocket: read limit exceeded");
      if (ev.sendClose) {
        const ClosePayload reply = makeClosePayload(1009, "");
        co_await writeControl(kOpClose, reply.view());
      }
    }
    co_return readErr_;
  }

  // With the writer held: one frame per 64 KiB of payload, each in one write.
  Task<Error> writeMessage(std::span<const std::uint8_t> data) {
    bool rsv1 = false;
    if (compression_) {
      deflateMessage(data, deflated_);
      data = deflated_;
      rsv1 = true;
    }
    if (!writeBuf_) writeBuf_ = PageBuffer(kWriteBufferSize);
    const std::span<std::uint8_t> out(writeBuf_.data(), kWriteBufferSize);
    std::size_t offset = 0;
    bool first = true;
    do {
      const std::size_t chunk = std::min(kMaxFramePayload, data.size() - offset);
      const FrameOptions options{first ? kOpBinary : kOpContinuation, offset + chunk == data.size(), rsv1 && first};
      const std::size_t n = buildClientFrame(out, options, maskKeys().next(), data.subspan(offset, chunk));
      if (Error err = co_await stream_->writeAll(asio::buffer(out.data(), n))) {
        writeErr_ = err;
        co_return err;
      }
      offset += chunk;
      first = false;
    } while (offset < data.size());
    co_return Error();
  }

  // A control frame with a deadline that covers waiting for the writer and the write.
  Task<Error> writeControl(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    const Deadline deadline = std::chrono::steady_clock::now() + kControlWriteWait;
    if (!co_await writer_.acquire(deadline)) co_return writeTimeoutError();
    Error err = writeErr_;
    if (!err) {
      std::array<std::uint8_t, kMaxControlPayload + kMaxFrameHeader> frame{};
      const std::size_t n = buildClientFrame(frame, FrameOptions{opcode, true, false}, maskKeys().next(),
                                             payload.first(std::min(payload.size(), kMaxControlPayload)));
      asio::steady_timer timer(ex_, deadline);
      timer.async_wait([self = shared_from_this()](std::error_code ec) {
        if (!ec) self->stream_->cancel();
      });
      err = co_await stream_->writeAll(asio::buffer(frame.data(), n));
      timer.cancel();
      if (err) {
        writeErr_ = err;
      } else if (opcode == kOpClose) {
        writeErr_ = closeSentError();
      }
    }
    writer_.release();
    co_return err;
  }

  asio::any_io_executor ex_;
  std::unique_ptr<ByteStream> stream_;
  PageBuffer readBuf_;
  std::size_t readStart_ = 0, readEnd_ = 0;
  FrameReader reader_;
  std::uint64_t limit_ = 0;
  Error readErr_;

  bool compression_ = false;
  std::vector<std::uint8_t> deflated_, inflated_;

  WriterLock writer_;
  PageBuffer writeBuf_;  // allocated on the first write that cannot be framed in place
  Error writeErr_;
};

}  // namespace

Task<std::pair<std::shared_ptr<WsConn>, Error>> upgradeWebSocket(std::unique_ptr<ByteStream> stream, std::string host,
                                                                 std::string target, Deadline deadline) {
  using Result = std::pair<std::shared_ptr<WsConn>, Error>;
  const auto ex = co_await asio::this_coro::executor;

  // The budget covers every step below; when it runs out the stream's pending
  // operation is aborted and fails. The timer's handler may run after this
  // frame is gone, so it reaches the stream only through the shared guard.
  struct Budget {
    ByteStream* stream;
  };
  auto guard = std::make_shared<Budget>(Budget{stream.get()});
  asio::steady_timer budget(ex, deadline);
  budget.async_wait([guard](std::error_code ec) {
    if (!ec && guard->stream) guard->stream->cancel();
  });
  struct EndBudget {
    asio::steady_timer& timer;
    std::shared_ptr<Budget> guard;
    ~EndBudget() {
      guard->stream = nullptr;
      timer.cancel();
    }
  } endBudget{budget, guard};

  const std::string key = makeChallengeKey();
  const std::string request = buildUpgradeRequest(host, target, key);
  if (Error err = co_await stream->writeAll(asio::buffer(request))) co_return Result{nullptr, err};

  PageBuffer buf(kReadBufferSize);
  const auto text = [&](std::size_t n) { return std::string_view(reinterpret_cast<const char*>(buf.data()), n); };
  std::size_t have = 0;
  std::size_t headSize = 0;
  while ((headSize = findHeadEnd(text(have))) == 0) {
    if (have == kMaxResponseHead) co_return Result{nullptr, badHandshakeError()};
    auto [n, err] = co_await stream->readSome(asio::buffer(buf.data() + have, kMaxResponseHead - have));
    if (err) co_return Result{nullptr, err.isEof() ? Error::plain("unexpected EOF") : err};
    have += n;
  }

  const UpgradeCheck check = checkUpgradeResponse(text(headSize), key);
  if (check.err) {
    // Only a well-formed refusal whose status allows a body has one to drain.
    const bool hasBody = check.status >= 200 && check.status != 204 && check.status != 304;
    if (hasBody && check.err.message() == badHandshakeError().message()) {
      // Some of the refusal's body is read and dropped, within the same budget.
      std::size_t want = kRefusalBodyBytes;
      if (check.contentLength) want = static_cast<std::size_t>(std::min<std::uint64_t>(*check.contentLength, want));
      std::size_t got = std::min(have - headSize, want);
      std::array<std::uint8_t, kRefusalBodyBytes> body{};
      while (got < want) {
        auto [n, err] = co_await stream->readSome(asio::buffer(body.data(), want - got));
        if (err) break;
        got += n;
      }
    }
    co_return Result{nullptr, check.err};
  }
  // Frames the relay sent right behind its answer stay buffered for the first read.
  auto conn = std::make_shared<WsConnImpl>(ex, std::move(stream), std::move(buf), headSize, have, check.compression);
  co_return Result{std::move(conn), Error()};
}

Task<std::pair<std::shared_ptr<WsConn>, Error>> dialWebSocket(asio::any_io_executor ex, std::string_view urlText,
                                                              const DialSettings& settings) {
  using Result = std::pair<std::shared_ptr<WsConn>, Error>;
  auto [url, err] = parseUrl(urlText);
  if (err) co_return Result{nullptr, err};
  if (url.scheme != "wss") co_return Result{nullptr, Error::plain("malformed ws or wss URL")};
  const Deadline deadline = std::chrono::steady_clock::now() + settings.handshakeTimeout;
  const std::string port = url.port().empty() ? "443" : url.port();
  auto [stream, terr] = co_await connectTls(ex, url.hostname(), port, deadline);
  if (terr) co_return Result{nullptr, terr};
  co_return co_await upgradeWebSocket(std::move(stream), url.host, url.requestTarget(), deadline);
}

}  // namespace qm
