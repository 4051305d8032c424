#include "platform/tls/context_openssl.hpp"

#include <cstddef>

#include "platform/net/message_size.hpp"
#include "platform/tls/cert_policy_openssl.hpp"
#include "platform/tls/session_cache_openssl.hpp"

namespace qm {

namespace {

// OpenSSL reads ahead into a buffer this large, so one system call brings in
// several records when they are waiting; the buffer is released when it empties.
constexpr std::size_t kReadAheadSize = kMaxMessagePayload + 512;

}  // namespace

SSL_CTX* clientContext() {
  static SSL_CTX* const kContext = []() -> SSL_CTX* {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // No renegotiation: a write must never have to wait for a read.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Idle connections hold no record buffers; whole writes only, so a record
    // stream that is cut short is never resumed with other data.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_clear_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadSize);
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyChain, nullptr);
    cacheCertificateExtensions(SSL_CTX_get_cert_store(ctx));
    cacheSessions(ctx);
    return ctx;
  }();
  return kContext;
}

}  // namespace qm
