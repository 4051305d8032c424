#include "platform/tls/tls_core_openssl.hpp"

#include <openssl/err.h>

#include <chrono>

#include "platform/net/completions_per_turn.hpp"
#include "platform/net/socket_error.hpp"
#include "platform/tls/close_alert.hpp"

namespace qm {

TlsCore::Sent TlsCore::sendOut() {
  OutBuffer& out = engine.out();
  while (!out.empty()) {
    const TlsWire::Io r = wire->send(out.pending(), out.pendingSize());
    if (r.err == 0) {
      out.consume(r.n);
      continue;
    }
    sendErrno_ = r.err;
    return r.wouldBlock() ? Sent::Blocked : Sent::Failed;
  }
  out.release();
  return Sent::All;
}

Task<std::optional<SslFailure>> TlsCore::flushOut() {
  for (;;) {
    switch (sendOut()) {
      case Sent::All: co_return std::nullopt;
      case Sent::Failed:
        co_return SslFailure{.code = SSL_ERROR_SYSCALL, .ec = std::error_code(sendErrno_, std::system_category())};
      case Sent::Blocked: break;
    }
    if (std::error_code ec = co_await waitFor(asio::socket_base::wait_write)) {
      co_return SslFailure{.code = SSL_ERROR_WANT_WRITE, .ec = ec};
    }
  }
}

// Waiting for the peer with nothing buffered, the record buffers go back
// until data comes, so an idle connection holds none.
Task<std::error_code> TlsCore::waitFor(asio::socket_base::wait_type what) {
  if (what == asio::socket_base::wait_read && !engine.hasPending()) engine.freeBuffers();
  std::error_code ec = co_await wire->wait(what);
  loopTurned();
  if (!ec && closed) ec = asio::error::bad_descriptor;
  co_return ec;
}

bool TlsCore::isStreamEnd(const SslFailure& f) {
  if (f.code == SSL_ERROR_ZERO_RETURN) return true;
  if (f.code == SSL_ERROR_SYSCALL) return !f.ec;
  return f.code == SSL_ERROR_SSL && ERR_GET_REASON(f.queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

Error TlsCore::netError(const char* op, const SslFailure& f) const {
  if (closed) return wire->failure(op, closedCause());
  if (f.ec) return wire->failure(op, f.ec);
  if (isStreamEnd(f)) return Error::eof();
  return wire->failure(op, Error::plain("tls: " + sslReason(f.queued)));
}

void TlsCore::close() {
  if (closed) return;
  closed = true;
  // Pending waits end now; the reader, woken, finds the stream closed.
  wire->cancel();
  // A write cut short leaves a partial record behind: no alert can follow it.
  if (writing || broken) return release();
  engine.closeAlert();
  finishCloseAlert();
}

void TlsCore::finishCloseAlert() {
  if (sendOut() != Sent::Blocked) return release();
  // The wire is full: finish in the background, within one bound.
  if (!alertBound_) {
    alertBound_.emplace(wire->executor(), std::chrono::steady_clock::now() + kCloseAlertBound);
    alertHook_ = alertBound_->onExpiry([this] { release(); });
  }
  spawn(wire->executor(), awaitAlertRoom(shared_from_this()));
}

Task<void> TlsCore::awaitAlertRoom(std::shared_ptr<TlsCore> self) {
  const std::error_code ec = co_await self->wire->wait(asio::socket_base::wait_write);
  if (!ec && self->wire->isOpen()) co_return self->finishCloseAlert();
  self->release();
}

void TlsCore::release() {
  alertHook_ = {};
  if (engine.ssl() != nullptr && !engine.sentCloseAlert()) SessionCache::instance().forget(sessionTag);
  wire->close();
}

}  // namespace qm
