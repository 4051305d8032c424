// The record layer of the Schannel stream: reading and writing records,
// answers to post-handshake messages, and the close alert.
#include <algorithm>
#include <asio/write.hpp>
#include <chrono>

#include "platform/base/scope_exit.hpp"
#include "platform/net/message_size.hpp"
#include "platform/net/socket_error.hpp"
#include "platform/tls/close_alert.hpp"
#include "platform/tls/schannel_policy_windows.hpp"
#include "platform/tls/tls_core_schannel.hpp"

namespace qm::schannel {

namespace {

constexpr std::uint8_t kAlertRecord = 21;  // TLS 1.2 record content type
// Records gathered into one socket write: a whole message and its frame header.
constexpr std::size_t kRecordsPerWrite = kRecordsPerMessage;

// With the writer held: sends the answer to a post-handshake message, if one
// is waiting. It goes before any record encrypted after it was made.
Task<Error> sendPendingToken(const std::shared_ptr<TlsCore>& st) {
  // An answer queued while another was being written goes before any record
  // sealed after it, too: those are under the keys it switched to.
  while (!st->pendingToken.empty() && !st->writeError) {
    const std::vector<std::uint8_t> token = std::exchange(st->pendingToken, {});
    auto [ec, n] = co_await asio::async_write(st->sock, asio::buffer(token), kAsTuple);
    if (ec) {
      Error err = st->netError("write", ec);
      if (!st->closed) st->writeError = err;
      co_return err;
    }
  }
  co_return st->writeError;
}

Task<void> flushPendingToken(std::shared_ptr<TlsCore> st) {
  ScopeExit release([&st] { st->writer.release(); });
  co_await sendPendingToken(st);
}

}  // namespace

void queueToken(const std::shared_ptr<TlsCore>& st, const SecBuffer& token) {
  if (token.cbBuffer == 0 || token.pvBuffer == nullptr || st->closed) return;
  const auto* p = static_cast<const std::uint8_t*>(token.pvBuffer);
  st->pendingToken.insert(st->pendingToken.end(), p, p + token.cbBuffer);
  if (st->writer.tryAcquire()) spawn(st->sock.get_executor(), flushPendingToken(st));
}

namespace {

enum class Decrypted { Record, NeedMore, Renegotiate, Failed };

Decrypted decryptRecord(TlsCore& st) {
  SecBuffer bufs[4] = {{static_cast<ULONG>(st.inLen), SECBUFFER_DATA, st.in.data()},
                       {0, SECBUFFER_EMPTY, nullptr},
                       {0, SECBUFFER_EMPTY, nullptr},
                       {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
  const SECURITY_STATUS status = st.sspi->DecryptMessage(&st.context, &desc, 0, nullptr);
  if (status == SEC_E_INCOMPLETE_MESSAGE) return Decrypted::NeedMore;
  if (status == SEC_I_CONTEXT_EXPIRED) {
    // The server's close alert: the end of the stream.
    st.readError = Error::eof();
    return Decrypted::Failed;
  }
  if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
    st.readError = st.tcp->failure("read", tlsStatusError("decrypt failed", status));
    return Decrypted::Failed;
  }
  bool alert = false;
  for (const SecBuffer& b : bufs) {
    if (b.BufferType == SECBUFFER_DATA && status == SEC_E_OK) {
      st.plain = static_cast<std::uint8_t*>(b.pvBuffer);
      st.plainLen = b.cbBuffer;
    } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer <= st.inLen) {
      st.extraLen = b.cbBuffer;
    } else if (b.BufferType == SECBUFFER_STREAM_HEADER && b.cbBuffer > 0) {
      alert = static_cast<const std::uint8_t*>(b.pvBuffer)[0] == kAlertRecord;
    }
  }
  if (status == SEC_I_RENEGOTIATE) return Decrypted::Renegotiate;
  if (alert && st.plainLen == 0 && win::underWine()) {
    // wine decrypts the close alert as an empty record instead of reporting
    // SEC_I_CONTEXT_EXPIRED. Windows reports the close itself, and an empty
    // alert there is a warning that ends nothing.
    st.dropDecrypted();
    st.readError = Error::eof();
    return Decrypted::Failed;
  }
  return Decrypted::Record;
}

Task<ReadResult> tlsRead(std::shared_ptr<TlsCore> st, asio::mutable_buffer buf) {
  for (;;) {
    if (st->closed) co_return ReadResult{0, st->tcp->failure("read", closedCause())};
    if (st->cancelled) co_return ReadResult{0, st->tcp->failure("read", timeoutCause())};
    if (st->plainLen > 0) {
      const std::size_t n = std::min(st->plainLen, buf.size());
      std::memcpy(buf.data(), st->plain, n);
      st->plain += n;
      st->plainLen -= n;
      if (st->plainLen == 0) st->dropDecrypted();
      co_return ReadResult{n, Error()};
    }
    if (st->readError) co_return ReadResult{0, st->readError};

    if (st->inLen > 0) {
      switch (decryptRecord(*st)) {
        case Decrypted::Record:
          if (st->plainLen == 0) st->dropDecrypted();  // an empty record
          continue;
        case Decrypted::Failed: continue;
        case Decrypted::Renegotiate: {
          st->dropDecrypted();
          // A TLS 1.2 renegotiation could put a certificate that nobody
          // checks under the tunnel: refused, as the OpenSSL client refuses it.
          if (st->protocol != SP_PROT_TLS1_3_CLIENT) {
            st->readError = st->tcp->failure("read", tlsError("renegotiation not allowed"));
            continue;
          }
          // TLS 1.3 tickets or a key update: InitializeSecurityContext gets
          // what followed the record, even nothing, before anything is read.
          Error err = co_await handshakeLoop(st, true, true);
          if (err && !st->closed) st->readError = err.kind() == Error::Kind::Net ? err : st->tcp->failure("read", err);
          continue;
        }
        case Decrypted::NeedMore: break;
      }
    }

    if (st->inLen == st->in.size()) {
      st->readError = st->tcp->failure("read", tlsError("record too large"));
      continue;
    }
    auto [ec, n] =
        co_await st->sock.async_read_some(asio::buffer(st->in.data() + st->inLen, st->in.size() - st->inLen), kAsTuple);
    if (ec) co_return ReadResult{0, st->netError("read", ec)};
    st->inLen += n;
  }
}

Task<Error> tlsWrite(std::shared_ptr<TlsCore> st, asio::const_buffer buf) {
  const auto closedError = [&st] { return st->tcp->failure("write", closedCause()); };
  if (st->closed) co_return closedError();
  if (st->writeError) co_return st->writeError;
  // A write cancelled before it started, or while waiting for the writer.
  const auto cancelledError = [&st] { return st->tcp->failure("write", timeoutCause()); };
  if (st->cancelled) co_return cancelledError();
  if (!co_await st->writer.acquire()) co_return st->closed ? closedError() : cancelledError();
  ScopeExit release([&st] { st->writer.release(); });

  const SecPkgContext_StreamSizes& sz = st->sizes;
  const std::size_t recordSize = std::size_t{sz.cbHeader} + sz.cbMaximumMessage + sz.cbTrailer;
  const std::size_t records = std::min(kRecordsPerWrite, (buf.size() + sz.cbMaximumMessage - 1) / sz.cbMaximumMessage);
  if (st->out.size() < records * recordSize) st->out.resize(records * recordSize);
  const auto* src = static_cast<const std::uint8_t*>(buf.data());
  std::size_t left = buf.size();
  while (left > 0) {
    if (st->closed) co_return closedError();
    if (st->cancelled) co_return cancelledError();
    if (Error err = co_await sendPendingToken(st)) co_return err;
    // Records encrypted one behind the other leave in one socket write.
    std::size_t batch = 0;
    for (std::size_t r = 0; r < records && left > 0; ++r) {
      const std::size_t chunk = std::min<std::size_t>(left, sz.cbMaximumMessage);
      std::uint8_t* record = st->out.data() + batch;
      // EncryptMessage works in place, so the caller's bytes are copied once, here.
      std::memcpy(record + sz.cbHeader, src, chunk);
      SecBuffer bufs[4] = {{sz.cbHeader, SECBUFFER_STREAM_HEADER, record},
                           {static_cast<ULONG>(chunk), SECBUFFER_DATA, record + sz.cbHeader},
                           {sz.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sz.cbHeader + chunk},
                           {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
      const SECURITY_STATUS status = st->sspi->EncryptMessage(&st->context, 0, &desc, 0);
      if (status != SEC_E_OK) {
        st->writeError = st->tcp->failure("write", tlsStatusError("encrypt failed", status));
        co_return st->writeError;
      }
      batch += std::size_t{bufs[0].cbBuffer} + bufs[1].cbBuffer + bufs[2].cbBuffer;
      src += chunk;
      left -= chunk;
    }
    auto [ec, n] = co_await asio::async_write(st->sock, asio::buffer(st->out.data(), batch), kAsTuple);
    if (ec) {
      Error err = st->netError("write", ec);
      if (!st->closed) st->writeError = err;
      co_return err;
    }
  }
  // An answer queued during the last write goes now.
  co_return co_await sendPendingToken(st);
}

// Our close alert, then the socket is released. Never waits for the server's
// alert, and gives up on a server that does not take ours within 5 seconds.
Task<void> sendCloseNotify(std::shared_ptr<TlsCore> st) {
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
  if (st->sspi->ApplyControlToken(&st->context, &controlDesc) == SEC_E_OK) {
    SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
    ULONG attrs = 0;
    const SECURITY_STATUS status = st->sspi->InitializeSecurityContextW(&st->credentials, &st->context, st->host.data(),
                                                                        win::requestedContextFlags(), 0, 0, nullptr, 0,
                                                                        nullptr, &outDesc, &attrs, nullptr);
    ContextBuffer token{st->sspi, outBuf.pvBuffer};
    if (!FAILED(status) && outBuf.cbBuffer > 0) {
      Deadline bound(st->sock.get_executor(), std::chrono::steady_clock::now() + kCloseAlertBound);
      const Deadline::Hook hook = bound.onExpiry([&st] { st->tcp->close(); });
      co_await asio::async_write(st->sock, asio::buffer(outBuf.pvBuffer, outBuf.cbBuffer), kAsTuple);
    }
  }
  std::error_code ignored;
  st->sock.shutdown(asio::socket_base::shutdown_both, ignored);
  st->tcp->close();
}

class SchannelStream final : public ByteStream {
 public:
  explicit SchannelStream(std::shared_ptr<TlsCore> st) : st_(std::move(st)) {}
  ~SchannelStream() override { close(); }
  SchannelStream(const SchannelStream&) = delete;
  SchannelStream& operator=(const SchannelStream&) = delete;

  Task<ReadResult> readSome(asio::mutable_buffer buf) override { return tlsRead(st_, buf); }
  Task<Error> writeAll(asio::const_buffer buf) override { return tlsWrite(st_, buf); }

  // Pending reads and writes fail with an i/o timeout; so does every later one.
  void cancel() override {
    st_->cancelled = true;
    st_->tcp->cancel();
    st_->writer.cancelWaiters();
  }

  void close() override {
    TlsCore& st = *st_;
    if (st.closed) return;
    st.closed = true;
    st.writer.cancelWaiters();
    // A record may be half written, or records were sealed and never sent
    // (a failed encryption or write): the peer could not read an alert.
    if (st.writeError || !st.writer.tryAcquire()) {
      st.tcp->close();
      return;
    }
    // A pending read fails at once, and no write starts behind the alert.
    st.tcp->cancel();
    spawn(st.sock.get_executor(), sendCloseNotify(st_));
  }

 private:
  std::shared_ptr<TlsCore> st_;
};

}  // namespace

std::unique_ptr<ByteStream> makeStream(std::shared_ptr<TlsCore> st) {
  return std::make_unique<SchannelStream>(std::move(st));
}

}  // namespace qm::schannel
