// The TLS client stream on OpenSSL: the ByteStream over a driver (TlsCore)
// that runs the engine on a wire, and the handshake that starts it.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/net/dial.hpp"
#include "platform/net/host_text.hpp"
#include "platform/net/message_size.hpp"
#include "platform/net/socket_error.hpp"
#include "platform/tls/cert_policy_openssl.hpp"
#include "platform/tls/context_openssl.hpp"
#include "platform/tls/tls.hpp"
#include "platform/tls/tls_core_openssl.hpp"

namespace qm {

namespace {

// The records of one write, or of one handshake flight, go to the socket
// together: one send for all the records of a message instead of one per
// record, which on loopback also spares the receiver a wake-up per record.
// A write is handed to OpenSSL in pieces of at most this many bytes, a whole
// number of full records, so the records are the ones a single write would
// make and a stalled peer makes us hold at most one piece's records.
constexpr std::size_t kGatherBytes = kRecordsPerMessage * kMaxRecordPlain;
static_assert(kGatherBytes >= kMaxMessageBytes, "a whole message must leave in one send");

class TlsStream final : public ByteStream {
 public:
  explicit TlsStream(std::shared_ptr<TlsCore> core) : core_(std::move(core)) {}
  ~TlsStream() override { core_->close(); }

  Task<ReadResult> readSome(asio::mutable_buffer buf) override {
    const std::shared_ptr<TlsCore> core = core_;
    if (core->closed) co_return ReadResult{0, core->netError("read", {})};
    if (core->cancelled) co_return ReadResult{0, core->wire->failure("read", timeoutCause())};
    TlsEngine& engine = core->engine;
    auto* data = static_cast<char*>(buf.data());
    std::size_t n = 0;
    std::optional<SslFailure> failed = std::exchange(core->deferred, std::nullopt);
    // Between messages a read would only find the socket empty: wait first.
    if (!failed && engine.drained() && !engine.hasPending()) {
      engine.clearDrained();
      if (std::error_code ec = co_await core->waitFor(asio::socket_base::wait_read)) {
        failed = SslFailure{.code = SSL_ERROR_WANT_READ, .ec = ec};
      }
    }
    if (!failed) failed = co_await core->drive([&] { return engine.read(data, buf.size(), n); }, true);
    if (core->closed) co_return ReadResult{0, core->netError("read", {})};
    if (failed) {
      // After the peer's close alert our own may still be sent.
      if (failed->code != SSL_ERROR_ZERO_RETURN) core->broken = true;
      co_return ReadResult{0, core->netError("read", *failed)};
    }
    n += readAhead(data + n, buf.size() - n);
    if (!core->writing && !engine.out().empty()) core->sendOut();  // a reply OpenSSL made on the way
    co_return ReadResult{n, {}};
  }

  Task<Error> writeAll(asio::const_buffer buf) override {
    const std::shared_ptr<TlsCore> core = core_;
    if (core->closed) co_return core->netError("write", {});
    if (core->cancelled) co_return core->wire->failure("write", timeoutCause());
    if (buf.size() == 0) co_return Error();
    TlsEngine& engine = core->engine;
    const auto* data = static_cast<const unsigned char*>(buf.data());
    std::optional<SslFailure> failed;
    core->writing = true;
    for (std::size_t at = 0; at < buf.size() && !failed;) {
      const std::size_t piece = std::min(kGatherBytes, buf.size() - at);
      std::size_t n = 0;
      engine.reserveFor(piece);
      failed = co_await core->drive([&] { return engine.write(data + at, piece, n); });
      at += piece;
    }
    core->writing = false;
    if (failed) {
      core->broken = true;
      co_return core->netError("write", *failed);
    }
    co_return Error();
  }

  void cancel() override {
    core_->cancelled = true;
    core_->wire->cancel();
  }

  void close() override { core_->close(); }

 private:
  // Records already read ahead are decrypted in the same call: one wake-up
  // delivers as much as the buffer takes. An end met on the way is reported
  // by the next read, after these bytes.
  std::size_t readAhead(char* data, std::size_t room) {
    TlsEngine& engine = core_->engine;
    std::size_t n = 0;
    while (n < room && engine.hasPending()) {
      std::size_t more = 0;
      if (const auto next = engine.read(data + n, room - n, more)) {
        if (!next->wants()) core_->deferred = next;
        break;
      }
      n += more;
    }
    return n;
  }

  std::shared_ptr<TlsCore> core_;
};

Error handshakeError(const SslFailure& f, SSL* ssl) {
  if (f.ec) return Error::plain("tls: handshake: " + f.ec.message());
  if (TlsCore::isStreamEnd(f) || f.code != SSL_ERROR_SSL) return Error::plain("tls: handshake: EOF");
  std::string text = "tls: " + sslReason(f.queued);
  if (ERR_GET_REASON(f.queued) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    if (const long result = SSL_get_verify_result(ssl); result != X509_V_OK) {
      text += ": ";
      text += X509_verify_cert_error_string(result);
    }
  }
  return Error::plain(std::move(text));
}

// The session to offer the relay, and the tag its new sessions are cached under.
void offerSession(TlsCore& core, const std::string& host) {
  static std::atomic<std::uint64_t> connections{0};
  core.sessionTag.peer = host + " " + std::to_string(core.wire->remotePort());
  core.sessionTag.connection = ++connections;
  SSL* ssl = core.engine.ssl();
  SSL_set_app_data(ssl, &core.sessionTag);
  if (SSL_SESSION* session = SessionCache::instance().take(core.sessionTag.peer, core.sessionTag.offered)) {
    SSL_set_session(ssl, session);
    SSL_SESSION_free(session);
  }
}

}  // namespace

Task<std::pair<std::unique_ptr<ByteStream>, Error>> startTlsOver(std::unique_ptr<TlsWire> wire, const std::string& host,
                                                                 Deadline& deadline) {
  using Result = std::pair<std::unique_ptr<ByteStream>, Error>;
  auto fail = [](Error err) { return Result{nullptr, std::move(err)}; };

  auto core = std::make_shared<TlsCore>(std::move(wire));
  if (!core->engine.start(clientContext(), *core->wire)) {
    core->release();
    co_return fail(Error::plain("tls: " + sslReason(ERR_get_error())));
  }
  SSL* ssl = core->engine.ssl();
  const std::string name(withoutBrackets(std::string_view(host)));
  if (!setPeerName(ssl, name)) {
    core->release();
    co_return fail(Error::plain("tls: invalid server name"));
  }
  offerSession(*core, name);

  std::optional<SslFailure> failed;
  {
    // At the deadline the pending wait is cancelled and the handshake fails.
    const Deadline::Hook hook = deadline.onExpiry([&core] { core->wire->cancel(); });
    failed = co_await core->drive([&core] { return core->engine.handshake(); });
  }
  if (failed) {
    core->release();
    co_return fail(deadline.expired() ? dialTimeoutError(core->wire->remoteText()) : handshakeError(*failed, ssl));
  }
  co_return Result{std::make_unique<TlsStream>(std::move(core)), Error()};
}

Task<std::pair<std::unique_ptr<ByteStream>, Error>> startTls(std::unique_ptr<TcpConn> tcp, const std::string& host,
                                                             Deadline& deadline) {
  co_return co_await startTlsOver(socketWire(std::move(tcp)), host, deadline);
}

}  // namespace qm
