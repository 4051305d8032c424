#include "support/memory_tls_peer.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "support/test_certs.hpp"

namespace qm::test {

namespace {

SSL_CTX* serverContext(int version) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  const ServerCredentials& creds = serverCredentials(CertKind::Localhost);
  BIO* certBio = BIO_new_mem_buf(creds.certPem.data(), static_cast<int>(creds.certPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(creds.keyPem.data(), static_cast<int>(creds.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (ok) return ctx;
  SSL_CTX_free(ctx);
  return nullptr;
}

std::string lastSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

}  // namespace

MemoryTlsPeer::MemoryTlsPeer(int version) : ctx_(serverContext(version)) {
  if (ctx_ == nullptr) {
    error = "no server context: " + lastSslError();
    return;
  }
  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
}

MemoryTlsPeer::~MemoryTlsPeer() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

void MemoryTlsPeer::take(const void* data, std::size_t n) {
  fromClient.append(static_cast<const char*>(data), n);
  if (ssl_ == nullptr || !error.empty()) return;
  BIO_write(in_, data, static_cast<int>(n));
  pump();
}

// Runs the server as far as the bytes it holds take it.
void MemoryTlsPeer::pump() {
  ERR_clear_error();
  if (!SSL_is_init_finished(ssl_)) {
    const int r = SSL_do_handshake(ssl_);
    const int why = SSL_get_error(ssl_, r);
    if (r <= 0 && why != SSL_ERROR_WANT_READ) error = "handshake: " + lastSslError();
  }
  while (error.empty() && SSL_is_init_finished(ssl_)) {
    char buf[16384];
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) {
      const int why = SSL_get_error(ssl_, 0);
      if (why == SSL_ERROR_ZERO_RETURN) {
        sawCloseAlert = true;
      } else if (why != SSL_ERROR_WANT_READ) {
        error = "read: " + lastSslError();
      }
      break;
    }
    plain.append(buf, n);
    std::size_t sent = 0;
    if (SSL_write_ex(ssl_, buf, n, &sent) != 1) error = "write: " + lastSslError();
  }
  char* bytes = nullptr;
  const long pending = BIO_get_mem_data(out_, &bytes);
  if (pending > 0) toClient.append(bytes, static_cast<std::size_t>(pending));
  (void)BIO_reset(out_);
}

bool wholeRecords(const std::string& bytes) {
  std::size_t at = 0;
  while (bytes.size() - at >= 5) {
    const auto len = static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 3]) << 8 |
                                              static_cast<unsigned char>(bytes[at + 4]));
    at += 5 + len;
  }
  return at == bytes.size();
}

ScriptedWire::ScriptedWire(asio::any_io_executor ex, MemoryTlsPeer& peer, WirePlan plan, std::shared_ptr<WireLog> log,
                           unsigned short port)
    : ex_(ex), peer_(peer), plan_(plan), log_(std::move(log)), wake_(ex), port_(port) {}

bool ScriptedWire::failsNow(bool isSend) {
  // A reset transport stays broken; after the peer's end, it still reads what we send.
  if (log_->fired) return plan_.fault == WireFault::Reset || !isSend;
  if (log_->steps++ != plan_.failAt) return false;
  log_->fired = true;
  log_->firedOnSend = isSend;
  return true;
}

TlsWire::Io ScriptedWire::receive(void* data, std::size_t len) {
  if (!open_) return Io{.err = EBADF};
  if (peer_.toClient.empty() && !log_->fired) return Io{.err = EAGAIN};
  if (failsNow(false)) return plan_.fault == WireFault::End ? Io{} : Io{.err = ECONNRESET};
  const std::size_t n = std::min(len, peer_.toClient.size());
  std::memcpy(data, peer_.toClient.data(), n);
  peer_.toClient.erase(0, n);
  return Io{.n = n};
}

TlsWire::Io ScriptedWire::send(const void* data, std::size_t len) {
  if (!open_) return Io{.err = EBADF};
  if (plan_.choppy && !std::exchange(fullLast_, true)) return Io{.err = EAGAIN};
  fullLast_ = false;
  if (failsNow(true)) return Io{.err = EPIPE};
  if (plan_.choppy) len = std::min(len, kChoppySend);
  peer_.take(data, len);
  if (!peer_.toClient.empty() && log_->waiting) {
    answered_ = true;
    wake_.cancel();
  }
  return Io{.n = len};
}

Task<std::error_code> ScriptedWire::wait(asio::socket_base::wait_type what) {
  if (!open_) co_return asio::error::bad_descriptor;
  // Through the loop, as a socket's wait completes, even when it is ready now.
  if (what != asio::socket_base::wait_read || !peer_.toClient.empty() || log_->fired) {
    co_await asio::post(ex_, asio::use_awaitable);
    co_return std::error_code();
  }
  answered_ = false;
  log_->waiting = true;
  wake_.expires_at(asio::steady_timer::time_point::max());
  co_await wake_.async_wait(kAsTuple);
  log_->waiting = false;
  co_return answered_ ? std::error_code() : std::error_code(asio::error::operation_aborted);
}

void ScriptedWire::cancel() { wake_.cancel(); }

void ScriptedWire::close() {
  open_ = false;
  wake_.cancel();
}

Error ScriptedWire::failure(std::string_view op, const std::error_code& ec) const {
  return failure(op, Error::plain(ec.message()));
}

Error ScriptedWire::failure(std::string_view op, Error cause) const {
  return Error::wrap(std::string(op) + " " + remote_, std::move(cause));
}

}  // namespace qm::test
