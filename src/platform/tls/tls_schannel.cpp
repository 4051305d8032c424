// The TLS client stream on Schannel (SSPI). Asio drives the TCP socket, so
// the one io_context runs everything; Schannel only transforms buffers.
// The Windows headers depend on their order.
// clang-format off
#define SCHANNEL_USE_BLACKLISTS
#define SECURITY_WIN32
#include <winsock2.h>
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
// clang-format on

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/async_lock.hpp"
#include "platform/base/scope_exit.hpp"
#include "platform/net/dial.hpp"
#include "platform/net/socket_error.hpp"
#include "platform/os/system_message_windows.hpp"
#include "platform/os/wide_text_windows.hpp"
#include "platform/tls/cert_check_windows.hpp"
#include "platform/tls/schannel_policy_windows.hpp"
#include "platform/tls/tls.hpp"

namespace qm {

namespace {

// The largest record a peer may send: header, 2^14 bytes and the most
// expansion TLS 1.2 allows. One receive buffer of this size always holds a
// whole record, so decryption never waits on a buffer that cannot grow.
constexpr std::size_t kMaxRecord = 5 + 16'384 + 2'048;
// Handshake flights (certificate chains) may span many records.
constexpr std::size_t kMaxHandshakeBuffer = 256 * 1024;
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(5);
constexpr std::uint8_t kAlertRecord = 21;  // TLS 1.2 record content type
// Records gathered into one socket write: a 64 KiB message and its frame header.
constexpr std::size_t kRecordsPerWrite = 5;

Error tlsError(const std::string& what) { return Error::plain("tls: " + what); }

Error tlsStatusError(const char* what, SECURITY_STATUS status) {
  return tlsError(std::string(what) + ": " + win::systemMessage(static_cast<unsigned long>(status)));
}

// A buffer Schannel allocated (ISC_REQ_ALLOCATE_MEMORY), freed on every way out.
struct ContextBuffer {
  void* p = nullptr;
  ~ContextBuffer() {
    if (p != nullptr) FreeContextBuffer(p);
  }
};

struct Credentials {
  std::mutex mutex;
  CredHandle handle{};
  DWORD protocols = 0;  // the ones offered
  bool ready = false;
};

// One process-wide credentials handle: acquiring it per connection is costly,
// and it carries nothing specific to a connection.
std::pair<Credentials*, SECURITY_STATUS> clientCredentials() {
  static Credentials creds;
  std::lock_guard lock(creds.mutex);
  if (creds.ready) return {&creds, SEC_E_OK};
  creds.protocols = win::offeredProtocols(win::windowsBuild());

  // Automatic validation is off: it would accept anything under wine, and the
  // chain and the name are checked by hand after the handshake.
  const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  TLS_PARAMETERS params{};
  params.grbitDisabledProtocols = ~creds.protocols;
  SCH_CREDENTIALS cred{};
  cred.dwVersion = SCH_CREDENTIALS_VERSION;
  cred.dwFlags = flags;
  cred.cTlsParameters = 1;
  cred.pTlsParameters = &params;
  TimeStamp expiry{};
  SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                     nullptr, &cred, nullptr, nullptr, &creds.handle, &expiry);
  if (status != SEC_E_OK) {
    // Windows before 10 1809 knows only the older structure (and no TLS 1.3).
    SCHANNEL_CRED old{};
    old.dwVersion = SCHANNEL_CRED_VERSION;
    old.dwFlags = flags;
    old.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    creds.protocols = SP_PROT_TLS1_2_CLIENT;
    status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &old,
                                       nullptr, nullptr, &creds.handle, &expiry);
  }
  if (status != SEC_E_OK) return {nullptr, status};
  creds.ready = true;
  return {&creds, SEC_E_OK};
}

// Everything a connection owns. Shared by the stream handle and by every
// coroutine working on it, so background work (the close alert) and a read
// that is finishing keep it alive after the handle is gone.
struct TlsState {
  explicit TlsState(std::unique_ptr<TcpConn> conn)
      : tcp(std::move(conn)), sock(tcp->socket()), writer(sock.get_executor()) {}
  ~TlsState() {
    if (hasContext) DeleteSecurityContext(&context);
  }
  TlsState(const TlsState&) = delete;
  TlsState& operator=(const TlsState&) = delete;

  Error netError(const char* op, const std::error_code& ec) const { return tcp->failure(op, ec, closed); }

  // Drops the record just handed out and moves the bytes of later records to
  // the front.
  void dropDecrypted() {
    if (extraLen > 0) std::memmove(in.data(), in.data() + inLen - extraLen, extraLen);
    inLen = extraLen;
    extraLen = 0;
    plain = nullptr;
    plainLen = 0;
  }

  std::unique_ptr<TcpConn> tcp;
  asio::ip::tcp::socket& sock;
  // Data records, handshake replies and the close alert must not interleave on the wire.
  AsyncLock writer;
  std::wstring host;
  CredHandle* credentials = nullptr;
  DWORD offered = 0;  // the protocols the credentials offer
  CtxtHandle context{};
  bool hasContext = false;
  ULONG attributes = 0;  // what the finished handshake granted
  DWORD protocol = 0;    // what it agreed on
  SecPkgContext_StreamSizes sizes{};

  // Received ciphertext in [0, inLen). DecryptMessage works in place: the
  // plaintext of a record stays inside the buffer until it has been handed
  // out, followed by the last extraLen bytes, which belong to later records.
  std::vector<std::uint8_t> in;
  std::size_t inLen = 0;
  std::uint8_t* plain = nullptr;
  std::size_t plainLen = 0;
  std::size_t extraLen = 0;
  std::vector<std::uint8_t> out;           // records being encrypted in place
  std::vector<std::uint8_t> pendingToken;  // an answer to a post-handshake message, for the writer to send

  bool closed = false;
  bool cancelled = false;  // cancel(): no write may start any more
  Error readError;         // sticky: the peer's close alert, or a TLS failure
  Error writeError;        // sticky: a record may have been cut short
};

Task<Error> sendToken(const std::shared_ptr<TlsState>& st, const SecBuffer& token) {
  if (token.cbBuffer == 0 || token.pvBuffer == nullptr) co_return Error();
  auto [ec, n] = co_await asio::async_write(st->sock, asio::buffer(token.pvBuffer, token.cbBuffer), kAsTuple);
  if (ec) co_return st->netError("write", ec);
  co_return Error();
}

// Reads more handshake bytes behind those already held, growing the buffer
// while a flight is larger than it.
Task<Error> readHandshakeBytes(const std::shared_ptr<TlsState>& st) {
  if (st->inLen == st->in.size()) {
    if (st->in.size() >= kMaxHandshakeBuffer) co_return tlsError("handshake message too large");
    st->in.resize(std::min(kMaxHandshakeBuffer, std::max(kMaxRecord, st->in.size() * 2)));
  }
  auto [ec, n] =
      co_await st->sock.async_read_some(asio::buffer(st->in.data() + st->inLen, st->in.size() - st->inLen), kAsTuple);
  if (ec) {
    Error err = st->netError("read", ec);
    co_return err.isEof() ? tlsError("handshake failed: connection closed by the server") : err;
  }
  st->inLen += n;
  co_return Error();
}

// With the writer held: sends the answer to a post-handshake message, if one
// is waiting. It goes before any record encrypted after it was made.
Task<Error> sendPendingToken(const std::shared_ptr<TlsState>& st) {
  if (st->pendingToken.empty() || st->writeError) co_return st->writeError;
  const std::vector<std::uint8_t> token = std::exchange(st->pendingToken, {});
  auto [ec, n] = co_await asio::async_write(st->sock, asio::buffer(token), kAsTuple);
  if (ec) {
    Error err = st->netError("write", ec);
    if (!st->closed) st->writeError = err;
    co_return err;
  }
  co_return Error();
}

Task<void> flushPendingToken(std::shared_ptr<TlsState> st) {
  ScopeExit release([&st] { st->writer.release(); });
  co_await sendPendingToken(st);
}

// What Schannel answers to a TLS 1.3 post-handshake message (a key update)
// waits for the writer, and the reader goes on: it must not wait behind a
// data write that the peer's flow control holds up. A write in progress
// sends it before its next record.
void queueToken(const std::shared_ptr<TlsState>& st, const SecBuffer& token) {
  if (token.cbBuffer == 0 || token.pvBuffer == nullptr || st->closed) return;
  const auto* p = static_cast<const std::uint8_t*>(token.pvBuffer);
  st->pendingToken.insert(st->pendingToken.end(), p, p + token.cbBuffer);
  if (st->writer.tryAcquire()) spawn(st->sock.get_executor(), flushPendingToken(st));
}

// Runs InitializeSecurityContext until the handshake, or the processing of a
// post-handshake message, is complete, feeding it what is in st->in and
// reading more when it asks for it. The handshake writes its answers itself;
// after it they are queued for the writer.
Task<Error> handshakeLoop(std::shared_ptr<TlsState> st, bool haveInput, bool postHandshake) {
  for (;;) {
    if (!haveInput) {
      if (Error err = co_await readHandshakeBytes(st)) co_return err;
    }
    SecBuffer inBufs[2] = {{static_cast<ULONG>(st->inLen), SECBUFFER_TOKEN, st->in.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
    SecBuffer outBufs[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 2, outBufs};
    ULONG attrs = 0;
    const SECURITY_STATUS status =
        InitializeSecurityContextW(st->credentials, &st->context, st->host.data(), win::requestedContextFlags(), 0, 0,
                                   &inDesc, 0, nullptr, &outDesc, &attrs, nullptr);
    ContextBuffer token{outBufs[0].pvBuffer}, alert{outBufs[1].pvBuffer};

    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      haveInput = false;
      continue;
    }
    // On a failure Schannel may have written an alert that tells the server
    // why; its fate does not matter.
    if (postHandshake) {
      queueToken(st, outBufs[0]);
      if (FAILED(status)) {
        queueToken(st, outBufs[1]);
        co_return tlsStatusError("post-handshake message", status);
      }
    } else {
      const Error sendErr = co_await sendToken(st, outBufs[0]);
      if (FAILED(status)) {
        co_await sendToken(st, outBufs[1]);
        co_return tlsStatusError("handshake failed", status);
      }
      if (sendErr) co_return sendErr;
    }

    if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer > 0 && inBufs[1].cbBuffer <= st->inLen) {
      std::memmove(st->in.data(), st->in.data() + st->inLen - inBufs[1].cbBuffer, inBufs[1].cbBuffer);
      st->inLen = inBufs[1].cbBuffer;
    } else {
      st->inLen = 0;
    }
    if (status == SEC_E_OK) {
      if (!postHandshake) st->attributes = attrs;
      co_return Error();
    }
    if (status == SEC_I_INCOMPLETE_CREDENTIALS)
      co_return tlsError("handshake failed: server asked for a client certificate");
    if (status != SEC_I_CONTINUE_NEEDED) co_return tlsStatusError("handshake failed", status);
    haveInput = st->inLen > 0;
  }
}

Task<Error> startHandshake(std::shared_ptr<TlsState> st) {
  SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
  ULONG attrs = 0;
  // pszTargetName gives the server name indication (and the session cache key).
  const SECURITY_STATUS status =
      InitializeSecurityContextW(st->credentials, nullptr, st->host.data(), win::requestedContextFlags(), 0, 0, nullptr,
                                 0, &st->context, &outDesc, &attrs, nullptr);
  ContextBuffer token{outBuf.pvBuffer};
  if (status != SEC_I_CONTINUE_NEEDED) co_return tlsStatusError("handshake failed", status);
  st->hasContext = true;
  if (Error err = co_await sendToken(st, outBuf)) co_return err;
  st->in.resize(kMaxRecord);
  co_return co_await handshakeLoop(st, false, false);
}

// The server's certificate, checked on a worker thread within the dial's budget.
Task<Error> checkCertificate(TlsState& st, Deadline& deadline) {
  PCCERT_CONTEXT cert = nullptr;
  const SECURITY_STATUS status = QueryContextAttributesW(&st.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
  if (status != SEC_E_OK || cert == nullptr) co_return tlsStatusError("no server certificate", status);
  const std::optional<Error> verdict = co_await win::checkCertificateOffLoop(cert, st.host, deadline);
  CertFreeCertificateContext(cert);
  co_return verdict ? *verdict : dialTimeoutError(st.tcp->remoteText());
}

// What the handshake agreed on must hold before any data flows.
Error checkSession(TlsState& st) {
  if (!win::grantsRequestedAttributes(st.attributes)) return tlsError("handshake: security attributes not granted");
  SecPkgContext_ConnectionInfo info{};
  SECURITY_STATUS status = QueryContextAttributesW(&st.context, SECPKG_ATTR_CONNECTION_INFO, &info);
  if (status != SEC_E_OK) return tlsStatusError("connection info", status);
  if ((info.dwProtocol & st.offered) == 0) return tlsError("protocol version not supported");
  st.protocol = info.dwProtocol;

  status = QueryContextAttributesW(&st.context, SECPKG_ATTR_STREAM_SIZES, &st.sizes);
  if (status != SEC_E_OK) return tlsStatusError("stream sizes", status);
  const std::size_t record = std::size_t{st.sizes.cbHeader} + st.sizes.cbMaximumMessage + st.sizes.cbTrailer;
  // Keep a larger handshake buffer only while it still holds early data.
  st.in.resize(std::max({kMaxRecord, record, st.inLen}));
  st.in.shrink_to_fit();
  return Error();
}

enum class Decrypted { Record, NeedMore, Renegotiate, Failed };

Decrypted decryptRecord(TlsState& st) {
  SecBuffer bufs[4] = {{static_cast<ULONG>(st.inLen), SECBUFFER_DATA, st.in.data()},
                       {0, SECBUFFER_EMPTY, nullptr},
                       {0, SECBUFFER_EMPTY, nullptr},
                       {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
  const SECURITY_STATUS status = DecryptMessage(&st.context, &desc, 0, nullptr);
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

Task<ReadResult> tlsRead(std::shared_ptr<TlsState> st, asio::mutable_buffer buf) {
  for (;;) {
    if (st->closed) co_return ReadResult{0, st->tcp->failure("read", closedCause())};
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

Task<Error> tlsWrite(std::shared_ptr<TlsState> st, asio::const_buffer buf) {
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
      const SECURITY_STATUS status = EncryptMessage(&st->context, 0, &desc, 0);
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
Task<void> sendCloseNotify(std::shared_ptr<TlsState> st) {
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
  if (ApplyControlToken(&st->context, &controlDesc) == SEC_E_OK) {
    SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
    ULONG attrs = 0;
    const SECURITY_STATUS status =
        InitializeSecurityContextW(st->credentials, &st->context, st->host.data(), win::requestedContextFlags(), 0, 0,
                                   nullptr, 0, nullptr, &outDesc, &attrs, nullptr);
    ContextBuffer token{outBuf.pvBuffer};
    if (!FAILED(status) && outBuf.cbBuffer > 0) {
      Deadline bound(st->sock.get_executor(), std::chrono::steady_clock::now() + kCloseNotifyTimeout);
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
  explicit SchannelStream(std::shared_ptr<TlsState> st) : st_(std::move(st)) {}
  ~SchannelStream() override { close(); }
  SchannelStream(const SchannelStream&) = delete;
  SchannelStream& operator=(const SchannelStream&) = delete;

  Task<ReadResult> readSome(asio::mutable_buffer buf) override { return tlsRead(st_, buf); }
  Task<Error> writeAll(asio::const_buffer buf) override { return tlsWrite(st_, buf); }

  // Pending reads and writes fail with an i/o timeout; so does every later write.
  void cancel() override {
    st_->cancelled = true;
    st_->tcp->cancel();
    st_->writer.cancelWaiters();
  }

  void close() override {
    TlsState& st = *st_;
    if (st.closed) return;
    st.closed = true;
    st.writer.cancelWaiters();
    if (!st.writer.tryAcquire()) {
      // A record may be half written: no alert can follow it.
      st.tcp->close();
      return;
    }
    // A pending read fails at once, and no write starts behind the alert.
    st.tcp->cancel();
    spawn(st.sock.get_executor(), sendCloseNotify(st_));
  }

 private:
  std::shared_ptr<TlsState> st_;
};

}  // namespace

Task<std::pair<std::unique_ptr<ByteStream>, Error>> startTls(std::unique_ptr<TcpConn> tcp, const std::string& host,
                                                             Deadline& deadline) {
  using Result = std::pair<std::unique_ptr<ByteStream>, Error>;
  auto st = std::make_shared<TlsState>(std::move(tcp));
  auto [credentials, credStatus] = clientCredentials();
  if (credentials == nullptr) co_return Result{nullptr, tlsStatusError("no credentials", credStatus)};
  st->credentials = &credentials->handle;
  st->offered = credentials->protocols;
  st->host = win::toWide(host);

  Error err;
  {
    // At the deadline the pending read or write of the handshake is cancelled.
    const Deadline::Hook hook = deadline.onExpiry([&st] { st->tcp->cancel(); });
    err = co_await startHandshake(st);
  }
  if (err && deadline.expired()) err = dialTimeoutError(st->tcp->remoteText());
  if (!err) err = co_await checkCertificate(*st, deadline);
  if (!err) err = checkSession(*st);
  if (err) {
    st->tcp->close();
    co_return Result{nullptr, std::move(err)};
  }
  co_return Result{std::make_unique<SchannelStream>(std::move(st)), Error()};
}

}  // namespace qm
