#include "platform/tls/session_cache_openssl.hpp"

#include <ctime>
#include <iterator>

namespace qm {

namespace {

// One relay is all the client dials; a few spare tickets serve tunnels that start together.
constexpr std::size_t kMaxSessions = 16;

int keepNewSession(SSL* ssl, SSL_SESSION* session) {
  const auto* tag = static_cast<const SessionCache::Tag*>(SSL_get_app_data(ssl));
  if (tag == nullptr) return 0;
  SessionCache::instance().put(*tag, session);
  return 1;
}

}  // namespace

SessionCache& SessionCache::instance() {
  static SessionCache cache;
  return cache;
}

SessionCache::~SessionCache() {
  for (const Entry& e : entries_) SSL_SESSION_free(e.session);
}

void SessionCache::put(const Tag& tag, SSL_SESSION* session) {
  const std::lock_guard lock(mu_);
  entries_.push_back({++lastId_, tag.peer, tag.connection, session});
  if (entries_.size() > kMaxSessions) drop(entries_.begin());
}

SSL_SESSION* SessionCache::take(const std::string& peer, std::uint64_t& entry) {
  const std::lock_guard lock(mu_);
  const auto now = static_cast<long>(std::time(nullptr));
  for (auto it = entries_.end(); it != entries_.begin();) {
    --it;
    if (it->peer != peer) continue;
    SSL_SESSION* s = it->session;
    if (SSL_SESSION_is_resumable(s) != 1 || SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s) <= now) {
      it = drop(it);
      continue;
    }
    entry = it->id;
    if (SSL_SESSION_get_protocol_version(s) == TLS1_3_VERSION) {
      entries_.erase(it);
    } else {
      SSL_SESSION_up_ref(s);
    }
    return s;
  }
  return nullptr;
}

void SessionCache::forget(const Tag& tag) {
  const std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->connection == tag.connection || it->id == tag.offered ? drop(it) : std::next(it);
  }
}

std::deque<SessionCache::Entry>::iterator SessionCache::drop(std::deque<Entry>::iterator it) {
  SSL_SESSION_free(it->session);
  return entries_.erase(it);
}

void cacheSessions(SSL_CTX* ctx) {
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, keepNewSession);
}

}  // namespace qm
