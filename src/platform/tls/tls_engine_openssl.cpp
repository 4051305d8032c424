#include "platform/tls/tls_engine_openssl.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <cerrno>
#include <utility>

#include "platform/net/message_size.hpp"

namespace qm {

namespace {

// Header, explicit nonce or inner type, tag, or a block cipher's MAC and padding.
constexpr std::size_t kRecordOverheadRoom = 128;
// A receive this short took all the transport held, and little: the peer is not streaming.
constexpr std::size_t kShortRecv = 16 * 1024;

}  // namespace

std::string sslReason(unsigned long code) {
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  return "error " + std::to_string(ERR_GET_REASON(code));
}

// The records of one write, or of one handshake flight, are gathered in out
// and sent together by the driver, never by OpenSSL's write itself.
int TlsEngine::bioWrite(BIO* bio, const char* data, int len) {
  auto* engine = static_cast<TlsEngine*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  engine->out_.append(data, static_cast<std::size_t>(len));
  return len;
}

int TlsEngine::bioRead(BIO* bio, char* data, int len) {
  auto* engine = static_cast<TlsEngine*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const TlsWire::Io r = engine->wire_->receive(data, static_cast<std::size_t>(len));
  if (r.err == 0) {
    engine->drained_ = r.n > 0 && r.n < static_cast<std::size_t>(len) && r.n < kShortRecv;
    return static_cast<int>(r.n);
  }
  engine->drained_ = false;
  engine->lastErrno_ = r.err;
  if (r.wouldBlock()) BIO_set_retry_read(bio);
  return -1;
}

namespace {

// OpenSSL flushes after each handshake flight and alert; what it wrote is sent
// by the driver, before it waits for the peer.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

}  // namespace

BIO_METHOD* TlsEngine::method() {
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qm wire");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return kMethod;
}

bool TlsEngine::start(SSL_CTX* ctx, TlsWire& wire) {
  wire_ = &wire;
  BIO_METHOD* m = method();
  if (ctx != nullptr) ssl_.reset(SSL_new(ctx));
  BIO* bio = ssl_ && m != nullptr ? BIO_new(m) : nullptr;
  if (bio == nullptr) return false;
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_.get(), bio, bio);
  return true;
}

// Every OpenSSL call starts with a clear error queue and is judged by what it returned.
template <class Call>
std::optional<SslFailure> TlsEngine::run(Call call) {
  ERR_clear_error();
  lastErrno_ = 0;
  const int r = call();
  if (r > 0) return std::nullopt;
  SslFailure f;
  f.code = SSL_get_error(ssl_.get(), r);
  if (f.wants()) return f;
  f.queued = ERR_get_error();
  if (f.code == SSL_ERROR_SYSCALL && lastErrno_ != 0) f.ec = std::error_code(lastErrno_, std::system_category());
  ERR_clear_error();
  return f;
}

std::optional<SslFailure> TlsEngine::handshake() {
  return run([this] { return SSL_connect(ssl_.get()); });
}

std::optional<SslFailure> TlsEngine::read(void* data, std::size_t len, std::size_t& n) {
  return run([&] { return SSL_read_ex(ssl_.get(), data, len, &n); });
}

std::optional<SslFailure> TlsEngine::write(const void* data, std::size_t len, std::size_t& n) {
  return run([&] { return SSL_write_ex(ssl_.get(), data, len, &n); });
}

// Declaring the peer's alert as received makes the shutdown finish once ours is made.
void TlsEngine::closeAlert() {
  SSL_set_shutdown(ssl_.get(), SSL_get_shutdown(ssl_.get()) | SSL_RECEIVED_SHUTDOWN);
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

bool TlsEngine::sentCloseAlert() const { return ssl_ && (SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) != 0; }

void TlsEngine::reserveFor(std::size_t plain) {
  out_.reserve(plain + (plain / kMaxRecordPlain + 1) * kRecordOverheadRoom);
}

}  // namespace qm
