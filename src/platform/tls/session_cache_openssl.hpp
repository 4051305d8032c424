#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace qm {

// The sessions relays gave, for the life of the process only, so that the
// next dial to the same host and port resumes rather than parse and check the
// certificate chain again. A TLS 1.3 ticket is offered once (RFC 8446, C.4);
// a TLS 1.2 session serves every dial until OpenSSL marks it unusable. A
// session was made by a handshake that checked the chain and the name for
// that very host, which is why it is never offered to another host or port.
class SessionCache {
 public:
  // What a connection's SSL carries for the cache (its app data).
  struct Tag {
    std::string peer;              // host and port
    std::uint64_t connection = 0;  // which connection's sessions these are
    std::uint64_t offered = 0;     // the entry it was offered, if any
  };

  // Made after OpenSSL registered its own clean-up at exit, so destroyed before it runs.
  static SessionCache& instance();

  SessionCache() = default;
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;
  ~SessionCache();

  // Keeps session (and the reference the caller had) for tag's peer.
  void put(const Tag& tag, SSL_SESSION* session);

  // The newest usable session for peer, with a reference for the caller,
  // and the entry it came from; nullptr if there is none.
  SSL_SESSION* take(const std::string& peer, std::uint64_t& entry);

  // The connection ended without our close alert: what it brought and what
  // it resumed are not resumed again.
  void forget(const Tag& tag);

 private:
  struct Entry {
    std::uint64_t id;
    std::string peer;
    std::uint64_t connection;
    SSL_SESSION* session;
  };

  std::deque<Entry>::iterator drop(std::deque<Entry>::iterator it);

  std::mutex mu_;
  std::deque<Entry> entries_;
  std::uint64_t lastId_ = 0;
};

// Hands each new session of ctx's connections to the cache, whose Tag each
// connection carries as its SSL's app data; OpenSSL keeps none itself.
void cacheSessions(SSL_CTX* ctx);

}  // namespace qm
