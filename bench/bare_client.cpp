// qm-bare-client LOCAL_PORT RELAY_PORT CA_FILE: the least a user-space tunnel
// client must do, as a yardstick for the client's CPU and set-up time. It
// listens on 127.0.0.1:LOCAL_PORT and carries each connection over a TLS 1.3
// WebSocket connection of its own to localhost:RELAY_PORT, like the client,
// but with nothing around the work itself: a blocking thread per direction
// (localhost looked up on the connection's own), one 64 KiB recv, one masked
// frame sealed into AES-128-GCM records by its own EVP record layer and one
// send per message; downstream one recv, the records opened in turn and the
// payloads handed on in one sendmsg. OpenSSL does the handshake (the chain and
// name checked as the client checks them, sessions resumed from tickets) and
// the upgrade; then the traffic keys are taken over.
// Prints "listening" once it accepts.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kMessage = 64 * 1024;
constexpr std::size_t kMaxRecordPlain = 16 * 1024;
constexpr std::size_t kRecordHead = 5;
constexpr std::size_t kTag = 16;
constexpr std::size_t kDownBuffer = 256 * 1024;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

std::vector<unsigned char> fromHex(std::string_view hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// HKDF-Expand-Label with an empty context, for outputs of one SHA-256 block.
std::vector<unsigned char> expandLabel(const std::vector<unsigned char>& secret, std::string_view label,
                                       std::size_t length) {
  std::string info;
  info.push_back(static_cast<char>(length >> 8));
  info.push_back(static_cast<char>(length));
  const std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<char>(full.size()));
  info += full;
  info.push_back(0);  // no context
  info.push_back(1);  // the first (and only) HKDF block
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(info.data()), info.size(), out, &outLen);
  return {out, out + length};
}

// One direction's AES-128-GCM record protection, from its traffic secret.
class RecordCipher {
 public:
  RecordCipher(const std::vector<unsigned char>& secret, std::uint64_t seq, bool seal)
      : ctx_(EVP_CIPHER_CTX_new()), iv_(expandLabel(secret, "iv", 12)), seq_(seq), seal_(seal) {
    const std::vector<unsigned char> key = expandLabel(secret, "key", 16);
    if (ctx_ == nullptr ||
        EVP_CipherInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key.data(), nullptr, seal ? 1 : 0) != 1) {
      die("cipher");
    }
  }
  ~RecordCipher() { EVP_CIPHER_CTX_free(ctx_); }
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // Seals n bytes of application data into one record at out; returns its length.
  std::size_t seal(const unsigned char* in, std::size_t n, unsigned char* out, unsigned char type = 23) {
    const std::size_t body = n + 1 + kTag;
    out[0] = 23;
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<unsigned char>(body >> 8);
    out[4] = static_cast<unsigned char>(body);
    int len = 0;
    if (!start() || EVP_EncryptUpdate(ctx_, nullptr, &len, out, kRecordHead) != 1 ||
        EVP_EncryptUpdate(ctx_, out + kRecordHead, &len, in, static_cast<int>(n)) != 1 ||
        EVP_EncryptUpdate(ctx_, out + kRecordHead + n, &len, &type, 1) != 1 ||
        EVP_EncryptFinal_ex(ctx_, out + kRecordHead + n + 1, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, out + kRecordHead + n + 1) != 1) {
      die("seal");
    }
    return kRecordHead + body;
  }

  // Opens the record at rec (head included) into out; returns the inner
  // length and sets type, or -1 when the record does not authenticate.
  long open(const unsigned char* rec, std::size_t body, unsigned char* out, unsigned char& type) {
    if (body < kTag + 1) return -1;
    const std::size_t n = body - kTag;
    int len = 0;
    if (!start() || EVP_DecryptUpdate(ctx_, nullptr, &len, rec, kRecordHead) != 1 ||
        EVP_DecryptUpdate(ctx_, out, &len, rec + kRecordHead, static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag, const_cast<unsigned char*>(rec + kRecordHead + n)) !=
            1 ||
        EVP_DecryptFinal_ex(ctx_, out + n, &len) != 1) {
      return -1;
    }
    std::size_t end = n;
    while (end > 0 && out[end - 1] == 0) --end;  // padding
    if (end == 0) return -1;
    type = out[end - 1];
    return static_cast<long>(end - 1);
  }

 private:
  bool start() {
    unsigned char nonce[12];
    std::memcpy(nonce, iv_.data(), 12);
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<unsigned char>(seq_ >> (56 - 8 * i));
    ++seq_;
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, seal_ ? 1 : 0) == 1;
  }

  EVP_CIPHER_CTX* ctx_;
  std::vector<unsigned char> iv_;
  std::uint64_t seq_;
  bool seal_;
};

// What OpenSSL tells about a connection while it still drives it: the
// application traffic secrets, and how many records went each way since.
struct Handshake {
  std::vector<unsigned char> clientSecret, serverSecret;
  bool counting = false;
  std::uint64_t recordsIn = 0, recordsOut = 0;
};

void keylog(const SSL* ssl, const char* line) {
  auto* hs = static_cast<Handshake*>(SSL_get_app_data(ssl));
  const std::string_view l(line);
  const auto secret = [&] { return fromHex(l.substr(l.rfind(' ') + 1)); };
  if (l.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) hs->clientSecret = secret();
  if (l.starts_with("SERVER_TRAFFIC_SECRET_0 ")) hs->serverSecret = secret();
}

void countRecords(int writeP, int, int contentType, const void*, size_t, SSL* ssl, void*) {
  auto* hs = static_cast<Handshake*>(SSL_get_app_data(ssl));
  if (hs == nullptr || !hs->counting || contentType != SSL3_RT_HEADER) return;
  ++(writeP != 0 ? hs->recordsOut : hs->recordsIn);
}

// Tickets the relay gave, each used once.
std::mutex sessionsLock;
std::deque<SSL_SESSION*> sessions;

int keepSession(SSL*, SSL_SESSION* session) {
  const std::lock_guard lock(sessionsLock);
  sessions.push_back(session);
  return 1;
}

SSL_SESSION* takeSession() {
  const std::lock_guard lock(sessionsLock);
  if (sessions.empty()) return nullptr;
  SSL_SESSION* s = sessions.front();
  sessions.pop_front();
  return s;
}

SSL_CTX* makeContext(const char* caFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) die("context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  if (SSL_CTX_load_verify_locations(ctx, caFile, nullptr) != 1) die("CA file");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_keylog_callback(ctx, keylog);
  SSL_CTX_set_msg_callback(ctx, countRecords);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, keepSession);
  return ctx;
}

// XORs the key into n bytes from in to out, eight at a time.
void mask(const unsigned char* in, std::size_t n, const unsigned char key[4], unsigned char* out) {
  std::uint64_t wide = 0;
  for (int i = 0; i < 8; ++i) reinterpret_cast<unsigned char*>(&wide)[i] = key[i & 3];
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    w ^= wide;
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; ++i) out[i] = in[i] ^ key[i & 3];
}

bool sendAll(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A tunnel once the upgrade is done: the TLS socket with our own record layer.
struct Tunnel {
  Tunnel(int localFd, int relayFd, const Handshake& hs)
      : local(localFd),
        relay(relayFd),
        out(hs.clientSecret, hs.recordsOut, true),
        in(hs.serverSecret, hs.recordsIn, false) {}

  int local = -1;
  int relay = -1;
  RecordCipher out;
  RecordCipher in;
  std::mutex writeLock;              // the close reply and the upstream share the relay socket
  std::vector<unsigned char> early;  // frame bytes that came with the upgrade response
  std::atomic<bool> closeSent{false};

  // Sends one masked client frame of n payload bytes as one send of its records.
  bool sendFrame(unsigned char opcode, const unsigned char* payload, std::size_t n, std::vector<unsigned char>& plain,
                 std::vector<unsigned char>& sealed) {
    unsigned char* p = plain.data();
    p[0] = static_cast<unsigned char>(0x80 | opcode);
    std::size_t head = 2;
    if (n < 126) {
      p[1] = static_cast<unsigned char>(0x80 | n);
    } else if (n <= 0xFFFF) {
      p[1] = 0x80 | 126;
      p[2] = static_cast<unsigned char>(n >> 8);
      p[3] = static_cast<unsigned char>(n);
      head = 4;
    } else {
      p[1] = 0x80 | 127;
      for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
      head = 10;
    }
    unsigned char key[4];
    if (RAND_bytes(key, 4) != 1) die("random");
    std::memcpy(p + head, key, 4);
    head += 4;
    mask(payload, n, key, p + head);
    const std::size_t total = head + n;
    const std::lock_guard lock(writeLock);
    std::size_t used = 0;
    for (std::size_t at = 0; at < total; at += kMaxRecordPlain) {
      used += out.seal(p + at, std::min(kMaxRecordPlain, total - at), sealed.data() + used);
    }
    return sendAll(relay, sealed.data(), used);
  }

  void upstream() {
    std::vector<unsigned char> msg(kMessage);
    std::vector<unsigned char> plain(kMessage + 14);
    std::vector<unsigned char> sealed(plain.size() + (plain.size() / kMaxRecordPlain + 1) * (kRecordHead + 1 + kTag));
    for (;;) {
      const ssize_t n = ::recv(local, msg.data(), msg.size(), 0);
      if (n <= 0) break;
      if (!sendFrame(0x2, msg.data(), static_cast<std::size_t>(n), plain, sealed)) return;
    }
    sendClose(plain, sealed);
  }

  void sendClose(std::vector<unsigned char>& plain, std::vector<unsigned char>& sealed) {
    const unsigned char code[2] = {0x03, 0xE8};
    if (!closeSent.exchange(true)) sendFrame(0x8, code, 2, plain, sealed);
  }

  void sendAlert() {
    const unsigned char closeNotify[2] = {1, 0};
    unsigned char rec[kRecordHead + 2 + 1 + kTag];
    const std::lock_guard lock(writeLock);
    sendAll(relay, rec, out.seal(closeNotify, 2, rec, 21));
  }

  // Frame state across records: the head being gathered and the payload left.
  struct FrameState {
    unsigned char head[14];
    std::size_t have = 0;
    std::uint64_t left = 0;
    bool data = false;
    bool closed = false;
  };

  // Takes the frames out of one record's plaintext, adding payload ranges to iov.
  static void frames(unsigned char* p, std::size_t n, FrameState& f, std::vector<iovec>& iov) {
    while (n > 0 && !f.closed) {
      if (f.left > 0) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(f.left, n));
        if (f.data) iov.push_back({p, take});
        p += take;
        n -= take;
        f.left -= take;
        continue;
      }
      f.head[f.have++] = *p++;
      --n;
      if (f.have < 2) continue;
      const unsigned len7 = f.head[1] & 0x7F;
      const std::size_t need = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
      if (f.have < need) continue;
      std::uint64_t len = len7;
      if (len7 >= 126) {
        len = 0;
        for (std::size_t i = 2; i < need; ++i) len = len << 8 | f.head[i];
      }
      const unsigned opcode = f.head[0] & 0x0F;
      f.have = 0;
      f.left = len;
      f.data = opcode <= 0x2;
      if (opcode == 0x8) f.closed = true;
    }
  }

  void downstream() {
    std::vector<unsigned char> buf(kDownBuffer);
    std::vector<unsigned char> plain(kDownBuffer);
    std::vector<unsigned char> scratch(kMessage + 14);
    std::vector<unsigned char> sealed(kMessage + 1024);
    std::vector<iovec> iov;
    FrameState f;
    std::size_t have = 0;
    if (!early.empty()) {
      iov.clear();
      frames(early.data(), early.size(), f, iov);
      msghdr m{};
      m.msg_iov = iov.data();
      m.msg_iovlen = iov.size();
      if (!iov.empty()) ::sendmsg(local, &m, MSG_NOSIGNAL);
    }
    while (!f.closed) {
      const ssize_t r = ::recv(relay, buf.data() + have, buf.size() - have, 0);
      if (r <= 0) break;
      have += static_cast<std::size_t>(r);
      iov.clear();
      std::size_t at = 0, used = 0;
      bool bad = false;
      while (have - at >= kRecordHead) {
        const std::size_t body = static_cast<std::size_t>(buf[at + 3]) << 8 | buf[at + 4];
        if (have - at < kRecordHead + body) break;
        unsigned char type = 0;
        const long n = in.open(buf.data() + at, body, plain.data() + used, type);
        if (n < 0 || type == 21) {
          bad = true;
          break;
        }
        // Post-handshake messages (further tickets) carry nothing for the tunnel.
        if (type == 23) frames(plain.data() + used, static_cast<std::size_t>(n), f, iov);
        used += static_cast<std::size_t>(n);
        at += kRecordHead + body;
      }
      for (std::size_t i = 0; i < iov.size();) {
        msghdr m{};
        m.msg_iov = iov.data() + i;
        m.msg_iovlen = std::min<std::size_t>(iov.size() - i, IOV_MAX);
        const ssize_t w = ::sendmsg(local, &m, MSG_NOSIGNAL);
        if (w <= 0) {
          ::shutdown(local, SHUT_RDWR);
          return;
        }
        // A partial send: step past what left and go on with the rest.
        for (auto left = static_cast<std::size_t>(w); left > 0 && i < iov.size();) {
          if (left >= iov[i].iov_len) {
            left -= iov[i].iov_len;
            ++i;
          } else {
            iov[i].iov_base = static_cast<unsigned char*>(iov[i].iov_base) + left;
            iov[i].iov_len -= left;
            left = 0;
          }
        }
      }
      if (bad) break;
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
    if (f.closed) sendClose(scratch, sealed);
    // The relay is done: the local side's reader wakes and the tunnel ends.
    ::shutdown(local, SHUT_RDWR);
  }
};

// Resolves localhost on the connection's own thread, as any client must look
// its relay up, and connects to the first address that answers.
int dialRelay(int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void serveConnection(SSL_CTX* ctx, int local, int relayPort) {
  const int fd = dialRelay(relayPort);
  if (fd < 0) {
    ::close(local);
    return;
  }
  Handshake hs;
  SSL* ssl = SSL_new(ctx);
  SSL_set_app_data(ssl, &hs);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  if (SSL_SESSION* s = takeSession()) {
    SSL_set_session(ssl, s);
    SSL_SESSION_free(s);
  }
  std::string head;
  bool ok = SSL_connect(ssl) == 1;
  if (ok) {
    hs.counting = true;
    static constexpr std::string_view kRequest =
        "GET /qm/ws/tunnel HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n\r\n";
    ok = SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size())) > 0;
    char buf[4096];
    while (ok && head.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) ok = false;
      if (n > 0) head.append(buf, static_cast<std::size_t>(n));
    }
    ok = ok && head.starts_with("HTTP/1.1 101") && !hs.clientSecret.empty() && !hs.serverSecret.empty() &&
         SSL_pending(ssl) == 0;
  }
  if (!ok) {
    SSL_free(ssl);
    ::close(fd);
    ::close(local);
    return;
  }
  Tunnel t(local, fd, hs);
  hs.counting = false;
  const std::size_t end = head.find("\r\n\r\n") + 4;
  t.early.assign(head.begin() + static_cast<std::ptrdiff_t>(end), head.end());
  std::thread down([&t] { t.downstream(); });
  t.upstream();
  down.join();
  // Our close alert, through our record layer; then OpenSSL is told the
  // connection ended cleanly, so the tickets it brought stay resumable.
  t.sendAlert();
  SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_set_app_data(ssl, nullptr);
  SSL_free(ssl);
  ::close(fd);
  ::close(local);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 4) {
    std::fprintf(stderr, "usage: qm-bare-client LOCAL_PORT RELAY_PORT CA_FILE\n");
    return 2;
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  SSL_CTX* ctx = makeContext(argv[3]);
  const int relayPort = std::atoi(argv[2]);
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 4096) != 0) die("listen");
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    const int local = ::accept(lfd, nullptr, nullptr);
    if (local < 0) continue;
    ::setsockopt(local, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serveConnection, ctx, local, relayPort).detach();
  }
}
