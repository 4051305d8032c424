#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/tls/out_buffer_openssl.hpp"
#include "platform/tls/tls_wire_openssl.hpp"

namespace qm {

// How an OpenSSL call that did not succeed ended.
struct SslFailure {
  int code = SSL_ERROR_NONE;  // SSL_get_error's verdict
  unsigned long queued = 0;   // the first queued library error, for SSL_ERROR_SSL
  std::error_code ec;         // the transport's error, or the abort of a wait

  // The engine needs bytes from the peer before it can go on.
  bool wantsInput() const { return code == SSL_ERROR_WANT_READ; }
  // The engine needs what it made sent before it can go on.
  bool wantsOutput() const { return code == SSL_ERROR_WANT_WRITE; }
  bool wants() const { return wantsInput() || wantsOutput(); }
};

std::string sslReason(unsigned long code);

// The TLS state machine of one connection, doing no I/O of its own: it takes
// the bytes that arrived from its wire's receive, straight into OpenSSL's
// read-ahead buffer, and leaves the records it makes in out(), which its
// driver sends. Each call returns empty on success, else what it wants next
// or why it failed for good.
class TlsEngine {
 public:
  // Fails (false) when OpenSSL can make no connection state; the reason is queued.
  bool start(SSL_CTX* ctx, TlsWire& wire);
  SSL* ssl() const { return ssl_.get(); }

  std::optional<SslFailure> handshake();
  std::optional<SslFailure> read(void* data, std::size_t len, std::size_t& n);
  // Seals len bytes (at most a gather's worth) into out().
  std::optional<SslFailure> write(const void* data, std::size_t len, std::size_t& n);
  // Our close alert into out(), without waiting for the peer's.
  void closeAlert();
  bool sentCloseAlert() const;

  bool hasPending() const { return SSL_has_pending(ssl_.get()) == 1; }
  // Idle: the record buffers go back until data comes.
  void freeBuffers() { SSL_free_buffers(ssl_.get()); }

  // Room in out() for the records of plain bytes, so they are gathered without moving.
  void reserveFor(std::size_t plain);
  OutBuffer& out() { return out_; }
  // The last receive emptied the transport and brought less than a full
  // record: the peer is between messages, so the next read had best wait first.
  bool drained() const { return drained_; }
  void clearDrained() { drained_ = false; }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  static int bioWrite(BIO* bio, const char* data, int len);
  static int bioRead(BIO* bio, char* data, int len);
  static BIO_METHOD* method();

  template <class Call>
  std::optional<SslFailure> run(Call call);

  std::unique_ptr<SSL, SslFree> ssl_;
  TlsWire* wire_ = nullptr;
  OutBuffer out_;
  int lastErrno_ = 0;  // of the last failed receive, read when OpenSSL reports a system error
  bool drained_ = false;
};

}  // namespace qm
