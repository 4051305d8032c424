#include "platform/websocket/connection.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "platform/base/async_lock.hpp"
#include "platform/base/deadline.hpp"
#include "platform/base/scope_exit.hpp"
#include "platform/crypto/random.hpp"
#include "platform/net/message_size.hpp"
#include "platform/websocket/deflate.hpp"
#include "platform/websocket/error_texts.hpp"
#include "platform/websocket/frame.hpp"
#include "platform/websocket/frame_reader.hpp"
#include "platform/websocket/read_policy.hpp"

namespace qm {

namespace {

constexpr std::size_t kMaxFramePayload = kMaxMessagePayload;
static_assert(kMaxFrameHeader == kMaxMessageHeader, "a message's frame must fit the TLS layer's gather");
constexpr std::size_t kWriteBufferSize = kMaxFramePayload + kMaxFrameHeader;
constexpr auto kControlWriteWait = std::chrono::seconds(1);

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

class WsConnImpl final : public WsConn, public std::enable_shared_from_this<WsConnImpl> {
 public:
  WsConnImpl(std::unique_ptr<ByteStream> stream, PageBuffer readBuf, std::size_t buffered, std::size_t bufferedEnd,
             bool compression, const asio::any_io_executor& ex)
      : ex_(ex),
        stream_(std::move(stream)),
        readBuf_(std::move(readBuf)),
        readStart_(buffered),
        readEnd_(bufferedEnd),
        compression_(compression),
        writer_(ex) {
    reader_.setCompression(compression);
  }

  void setReadLimit(std::uint64_t limit) override {
    limit_ = limit;
    reader_.setReadLimit(limit);
  }

  void close() override { stream_->close(); }

  Task<Error> writeBinary(std::span<const std::uint8_t> data) override {
    co_await writer_.acquire();
    ScopeExit release([this] { writer_.release(); });
    if (writeErr_) co_return writeErr_;
    co_return co_await writeMessage(data);
  }

  Task<Error> writeBinary(SendBuffer& buf, std::size_t n) override {
    const std::span<std::uint8_t> payload = buf.payload().first(n);
    co_await writer_.acquire();
    ScopeExit release([this] { writer_.release(); });
    if (writeErr_) co_return writeErr_;
    if (compression_ || payload.size() > kMaxFramePayload) co_return co_await writeMessage(payload);
    // The header goes right in front of the payload, which is masked where it lies.
    const std::size_t headerSize = clientFrameHeaderSize(payload.size());
    const std::span<std::uint8_t> out = buf.frame(n).subspan(SendBuffer::kHeadroom - headerSize);
    const MaskKey key = maskKeys().next();
    writeClientFrameHeader(out, FrameOptions{kOpBinary, true, false}, key, payload.size());
    maskCopy(payload, payload, key);
    if (Error err = co_await stream_->writeAll(asio::buffer(out.data(), out.size()))) writeErr_ = err;
    co_return writeErr_;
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
        const bool direct = window.size() >= ws::kDirectReadMin;
        const auto into =
            direct ? asio::buffer(window.data(), window.size()) : asio::buffer(readBuf_.data(), ws::kFrameReadSize);
        auto [n, err] = co_await stream_->readSome(into);
        if (err) {
          readErr_ = err.isEof() ? ws::droppedError() : err;
          co_return std::pair{WsMessage{}, readErr_};
        }
        if (direct) {
          ev = reader_.commit(n);
        } else {
          readEnd_ = n;
        }
      }
      switch (ev.kind) {
        case ReadEventKind::None:
        case ReadEventKind::Pong: continue;
        case ReadEventKind::Message: {
          if (!ev.compressed) co_return std::pair{WsMessage{ev.opcode, ev.payload}, Error()};
          const InflateStatus status = inflateMessage(ev.payload, limit_, inflated_);
          if (status == InflateStatus::Ok) co_return std::pair{WsMessage{ev.opcode, inflated_}, Error()};
          if (status == InflateStatus::ReadLimit) {
            ReadEvent limit;
            limit.kind = ReadEventKind::LimitExceeded;
            limit.sendClose = true;
            co_return std::pair{WsMessage{}, co_await failRead(limit)};
          }
          readErr_ = ws::corruptMessageError();
          co_return std::pair{WsMessage{}, readErr_};
        }
        case ReadEventKind::Ping: {
          // The payload view lasts only until the next feed; the reply needs its own copy.
          std::vector<std::uint8_t> payload(ev.payload.begin(), ev.payload.end());
          const Error err = co_await writeControl(kOpPong, payload);
          // A pong that cannot go out is no reason to stop reading, unless the stream broke.
          if (err && !err.is(Error::Condition::CloseSent) && !err.is(Error::Condition::Timeout)) {
            readErr_ = err;
            co_return std::pair{WsMessage{}, readErr_};
          }
          continue;
        }
        case ReadEventKind::Close:
        case ReadEventKind::Fault:
        case ReadEventKind::LimitExceeded: co_return std::pair{WsMessage{}, co_await failRead(ev)};
      }
    }
  }

 private:
  // Close, fault or limit: answer the server as the protocol asks, then fail for good.
  Task<Error> failRead(const ReadEvent& ev) {
    std::optional<ClosePayload> reply;
    if (ev.kind == ReadEventKind::Close) {
      readErr_ = Error::close(ev.closeCode, std::string(ev.closeReason));
      reply = makeClosePayload(static_cast<std::uint16_t>(ev.closeCode), "");
    } else if (ev.kind == ReadEventKind::Fault) {
      readErr_ = ws::protocolError(ev.fault);
      reply = makeClosePayload(1002, ev.fault);
    } else {
      readErr_ = ws::readLimitError();
      if (ev.sendClose) reply = makeClosePayload(1009, "");
    }
    if (reply) co_await writeControl(kOpClose, reply->view());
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

  // A control frame under one deadline for waiting for the writer and the write.
  Task<Error> writeControl(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    Deadline deadline(ex_, std::chrono::steady_clock::now() + kControlWriteWait);
    if (!co_await writer_.acquire(&deadline)) co_return ws::writeTimeoutError();
    ScopeExit release([this] { writer_.release(); });
    if (writeErr_) co_return writeErr_;
    std::array<std::uint8_t, kMaxControlPayload + kMaxFrameHeader> frame{};
    const std::size_t n = buildClientFrame(frame, FrameOptions{opcode, true, false}, maskKeys().next(),
                                           payload.first(std::min(payload.size(), kMaxControlPayload)));
    const Deadline::Hook hook = deadline.onExpiry([this] { stream_->cancel(); });
    if (Error err = co_await stream_->writeAll(asio::buffer(frame.data(), n))) {
      writeErr_ = err;
      co_return err;
    }
    if (opcode == kOpClose) writeErr_ = ws::closeSentError();
    co_return Error();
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

  AsyncLock writer_;
  PageBuffer writeBuf_;  // made by the first write that cannot be framed in place
  Error writeErr_;
};

}  // namespace

std::shared_ptr<WsConn> openWsConn(asio::any_io_executor ex, std::unique_ptr<ByteStream> stream, PageBuffer readBuf,
                                   std::size_t buffered, std::size_t bufferedEnd, bool compression) {
  return std::make_shared<WsConnImpl>(std::move(stream), std::move(readBuf), buffered, bufferedEnd, compression, ex);
}

}  // namespace qm
