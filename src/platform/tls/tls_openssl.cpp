#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/net/completions_per_turn.hpp"
#include "platform/net/dial.hpp"
#include "platform/net/socket_error.hpp"
#include "platform/tls/session_cache_openssl.hpp"
#include "platform/tls/tls.hpp"

namespace qm {

namespace {

// How long the close alert may take to leave before the socket is released anyway.
constexpr std::chrono::seconds kCloseAlertTimeout{5};
// OpenSSL reads ahead into a buffer this large, so one system call brings in
// several records when they are waiting; the buffer is released when it empties.
constexpr std::size_t kReadAheadSize = 65'536 + 512;

std::string sslReason(unsigned long code) {
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  return "error " + std::to_string(ERR_GET_REASON(code));
}

// The records of one write, or of one handshake flight, go to the socket
// together: one send for all the records of a 64 KiB message instead of one
// per record, which on loopback also spares the receiver a wake-up per record.
// A write is handed to OpenSSL in pieces of at most this many bytes, a whole
// number of full records, so the records are the ones a single write would
// make and a stalled peer makes us hold at most one piece's records.
constexpr std::size_t kMaxRecordPlain = 16'384;
constexpr std::size_t kGatherBytes = 5 * kMaxRecordPlain;
// Header, explicit nonce or inner type, tag, or a block cipher's MAC and padding.
constexpr std::size_t kRecordOverheadRoom = 128;

// The records gathered for one send, sent from the front. Its memory goes
// back to its thread's one spare (each event loop runs on one thread) once
// everything is sent, so a stream of messages neither allocates nor faults
// pages in for each one, and an idle connection holds none.
class OutBuffer {
 public:
  OutBuffer() = default;
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;

  bool empty() const { return at_ == size_; }
  const unsigned char* pending() const { return data_.get() + at_; }
  std::size_t pendingSize() const { return size_ - at_; }
  void consume(std::size_t n) { at_ += n; }

  // Room for more bytes behind what is held.
  void reserve(std::size_t more) {
    const std::size_t need = size_ + more;
    if (need <= cap_) return;
    Spare& spare = threadSpare();
    if (cap_ == 0 && spare.cap >= need) {
      data_ = std::move(spare.data);
      cap_ = std::exchange(spare.cap, 0);
      return;
    }
    const std::size_t cap = std::max(need, 2 * cap_);
    std::unique_ptr<unsigned char[]> bigger(new unsigned char[cap]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = cap;
  }

  void append(const char* bytes, std::size_t n) {
    reserve(n);
    std::memcpy(data_.get() + size_, bytes, n);
    size_ += n;
  }

  // Everything was sent.
  void release() {
    size_ = at_ = 0;
    Spare& spare = threadSpare();
    if (cap_ <= kMaxSpare && cap_ > spare.cap) {
      spare.data = std::move(data_);
      spare.cap = cap_;
    }
    data_.reset();
    cap_ = 0;
  }

 private:
  struct Spare {
    std::unique_ptr<unsigned char[]> data;
    std::size_t cap = 0;
  };
  static constexpr std::size_t kMaxSpare = 2 * kGatherBytes;

  static Spare& threadSpare() {
    thread_local Spare spare;
    return spare;
  }

  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0, at_ = 0, cap_ = 0;
};

// The socket as OpenSSL sees it. Records are gathered in out and sent by
// sendOut(), never by OpenSSL's write itself. send() with MSG_NOSIGNAL, so a
// reset peer is an error, not a signal that ends the process.
struct SocketIo {
  enum class Sent { All, Blocked, Failed };

  // Sends what the socket takes now; Failed leaves the cause in lastErrno.
  Sent sendOut() {
    while (!out.empty()) {
      const ssize_t n = ::send(fd, out.pending(), out.pendingSize(), MSG_NOSIGNAL);
      if (n >= 0) {
        out.consume(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      lastErrno = errno;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::Blocked : Sent::Failed;
    }
    out.release();
    return Sent::All;
  }

  // Room for the records of plain bytes, so that a message's records are gathered without moving.
  void reserveFor(std::size_t plain) { out.reserve(plain + (plain / kMaxRecordPlain + 1) * kRecordOverheadRoom); }

  int fd = -1;
  int lastErrno = 0;  // of the last failed call, read when OpenSSL reports a system error
  // The last recv emptied the socket and brought less than a full record: the
  // peer is between messages, so the next read had best wait before trying.
  bool drained = false;
  OutBuffer out;  // records not yet sent
};

// A recv this short took all the socket held, and little: the peer is not streaming.
constexpr std::size_t kShortRecv = 16 * 1024;

int bioWrite(BIO* bio, const char* data, int len) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  io->out.append(data, static_cast<std::size_t>(len));
  return len;
}

int bioRead(BIO* bio, char* data, int len) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(io->fd, data, static_cast<std::size_t>(len), 0);
  io->drained = n > 0 && n < len && static_cast<std::size_t>(n) < kShortRecv;
  if (n >= 0) return static_cast<int>(n);
  io->lastErrno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
  return -1;
}

// OpenSSL flushes after each handshake flight and alert; what it wrote is sent
// by whoever drives the connection, before it waits for the peer.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socketMethod() {
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qm socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return kMethod;
}

// OpenSSL works out a certificate's extensions on its first use, and two
// threads that use one certificate first at the same time both install them
// while the other reads them. Handshakes on every loop share the trusted
// roots, so their extensions are worked out here, on one thread.
void cacheCertificateExtensions(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
  }
}

bool isWeakDigest(int nid) {
  return nid == NID_md2 || nid == NID_md4 || nid == NID_md5 || nid == NID_md5_sha1 || nid == NID_sha1;
}

// The chain check, then no MD5 or SHA-1 signature below the trust anchor. The
// security level refuses those too, but a system's configuration can lower it
// for every program, and this client's token must not follow it.
int verifyChain(X509_STORE_CTX* store, void*) {
  if (X509_verify_cert(store) != 1) return 0;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  for (int depth = 0; depth + 1 < sk_X509_num(chain); ++depth) {
    X509* cert = sk_X509_value(chain, depth);
    int digest = NID_undef;
    if (X509_get_signature_info(cert, &digest, nullptr, nullptr, nullptr) == 1 && isWeakDigest(digest)) {
      X509_STORE_CTX_set_current_cert(store, cert);
      X509_STORE_CTX_set_error_depth(store, depth);
      X509_STORE_CTX_set_error(store, X509_V_ERR_CA_MD_TOO_WEAK);
      return 0;
    }
  }
  return 1;
}

// The process-wide client context, made on first use so that SSL_CERT_FILE and
// SSL_CERT_DIR set before then are honoured; loading the trusted roots per
// connection would cost far more than the handshake.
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

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// How an OpenSSL call that did not succeed ended.
struct SslFailure {
  int code = SSL_ERROR_NONE;  // SSL_get_error's verdict
  unsigned long queued = 0;   // the first queued library error, for SSL_ERROR_SSL
  std::error_code ec;         // the socket's error, or the abort of a wait
};

// The connection's state, shared by the stream and every operation in flight,
// so that a pending wait or the background close alert never outlives it.
struct TlsCore : std::enable_shared_from_this<TlsCore> {
  explicit TlsCore(std::unique_ptr<TcpConn> conn) : tcp(std::move(conn)), sock(tcp->socket()) {}

  // Every OpenSSL call is preceded by prepare() and judged by verdict(), which
  // is empty on success.
  void prepare() {
    ERR_clear_error();
    io.lastErrno = 0;
  }
  std::optional<SslFailure> verdict(int r) {
    if (r > 0) return std::nullopt;
    SslFailure f;
    f.code = SSL_get_error(ssl.get(), r);
    if (f.code == SSL_ERROR_WANT_READ || f.code == SSL_ERROR_WANT_WRITE) return f;
    f.queued = ERR_get_error();
    if (f.code == SSL_ERROR_SYSCALL && io.lastErrno != 0) f.ec = std::error_code(io.lastErrno, std::system_category());
    ERR_clear_error();
    return f;
  }

  // Runs op until it succeeds or fails for good, waiting for the socket
  // whenever OpenSSL asks for it, and sends the records op made before it
  // completes. A read leaves them to a write in progress, which sends them
  // after its own in order, so a peer that does not read never holds up what
  // we read. Empty on success.
  template <class Op>
  Task<std::optional<SslFailure>> drive(Op op, bool reading = false) {
    for (;;) {
      prepare();
      std::optional<SslFailure> f = verdict(op());
      const bool wants = f && (f->code == SSL_ERROR_WANT_READ || f->code == SSL_ERROR_WANT_WRITE);
      if (reading && writing) {
        io.sendOut();  // a try: the write in progress sends the rest, or sees why not
      } else if (!f || wants) {
        if (std::optional<SslFailure> sf = co_await flushOut()) co_return sf;
      } else {
        io.sendOut();  // failing for good: the alert that says why, if the socket takes it
      }
      if (!wants) co_return f;
      // A flush OpenSSL asked for has been done: try again at once.
      if (f->code == SSL_ERROR_WANT_WRITE && io.out.empty()) continue;
      const auto what = f->code == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write;
      if (std::error_code ec = co_await waitFor(what)) {
        f->ec = ec;
        co_return f;
      }
    }
  }

  SslFailure systemFailure() const {
    return SslFailure{.code = SSL_ERROR_SYSCALL, .ec = std::error_code(io.lastErrno, std::system_category())};
  }

  // Sends every gathered record, waiting for the socket as long as it is full.
  Task<std::optional<SslFailure>> flushOut() {
    for (;;) {
      switch (io.sendOut()) {
        case SocketIo::Sent::All: co_return std::nullopt;
        case SocketIo::Sent::Failed: co_return systemFailure();
        case SocketIo::Sent::Blocked: break;
      }
      if (std::error_code ec = co_await waitFor(asio::socket_base::wait_write)) {
        co_return SslFailure{.code = SSL_ERROR_WANT_WRITE, .ec = ec};
      }
    }
  }

  // Waits until the socket is ready for what. Waiting for the peer with nothing
  // buffered, the record buffers go back until data comes, so an idle
  // connection holds none.
  Task<std::error_code> waitFor(asio::socket_base::wait_type what) {
    if (what == asio::socket_base::wait_read && !SSL_has_pending(ssl.get())) SSL_free_buffers(ssl.get());
    auto [ec] = co_await sock.async_wait(what, kAsTuple);
    loopTurned();
    if (!ec && closed) ec = asio::error::bad_descriptor;
    co_return ec;
  }

  // A peer's close alert and a TCP end without one both end the stream.
  static bool isStreamEnd(const SslFailure& f) {
    if (f.code == SSL_ERROR_ZERO_RETURN) return true;
    if (f.code == SSL_ERROR_SYSCALL) return !f.ec;
    return f.code == SSL_ERROR_SSL && ERR_GET_REASON(f.queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  }

  Error netError(const char* op, const SslFailure& f) const {
    if (closed) return tcp->failure(op, closedCause());
    if (f.ec) return tcp->failure(op, f.ec);
    if (isStreamEnd(f)) return Error::eof();
    return tcp->failure(op, Error::plain("tls: " + sslReason(f.queued)));
  }

  void close() {
    if (closed) return;
    closed = true;
    // Pending waits end now; the reader, woken, finds the stream closed.
    std::error_code ec;
    sock.cancel(ec);
    // A write cut short leaves a partial record behind: no alert can follow it.
    if (writing || broken) return release();
    sendCloseAlert();
  }

  // Sends our close alert without waiting for the peer's: declaring the
  // peer's as received makes the shutdown finish once ours is written.
  void sendCloseAlert() {
    SSL_set_shutdown(ssl.get(), SSL_get_shutdown(ssl.get()) | SSL_RECEIVED_SHUTDOWN);
    ERR_clear_error();
    SSL_shutdown(ssl.get());
    ERR_clear_error();
    finishCloseAlert();
  }

  void finishCloseAlert() {
    if (io.sendOut() != SocketIo::Sent::Blocked) return release();
    // The socket is full: finish in the background, within one bound.
    if (!alertBound) {
      alertBound.emplace(sock.get_executor(), std::chrono::steady_clock::now() + kCloseAlertTimeout);
      alertHook = alertBound->onExpiry([this] { release(); });
    }
    sock.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](std::error_code ec) {
      if (!ec && self->sock.is_open()) return self->finishCloseAlert();
      self->release();
    });
  }

  void release() {
    alertHook = {};
    if (ssl && (SSL_get_shutdown(ssl.get()) & SSL_SENT_SHUTDOWN) == 0) SessionCache::instance().forget(sessionTag);
    tcp->close();
  }

  std::unique_ptr<TcpConn> tcp;
  asio::ip::tcp::socket& sock;
  std::unique_ptr<SSL, SslFree> ssl;
  SocketIo io;
  SessionCache::Tag sessionTag;
  // Bounds the close alert; the hook keeps the core alive, the core keeps the deadline.
  std::optional<Deadline> alertBound;
  Deadline::Hook alertHook;
  std::optional<SslFailure> deferred;  // met by a read that had already delivered bytes
  bool closed = false;
  bool writing = false;
  bool broken = false;  // a read or write failed: no orderly goodbye is possible
};

class TlsStream final : public ByteStream {
 public:
  explicit TlsStream(std::shared_ptr<TlsCore> core) : core_(std::move(core)) {}
  ~TlsStream() override { core_->close(); }

  Task<ReadResult> readSome(asio::mutable_buffer buf) override {
    const std::shared_ptr<TlsCore> core = core_;
    if (core->closed) co_return ReadResult{0, core->netError("read", {})};
    SSL* ssl = core->ssl.get();
    auto* data = static_cast<char*>(buf.data());
    std::size_t n = 0;
    std::optional<SslFailure> failed = std::exchange(core->deferred, std::nullopt);
    // Between messages a read would only find the socket empty: wait first.
    if (!failed && core->io.drained && !SSL_has_pending(ssl)) {
      core->io.drained = false;
      if (std::error_code ec = co_await core->waitFor(asio::socket_base::wait_read)) {
        failed = SslFailure{.code = SSL_ERROR_WANT_READ, .ec = ec};
      }
    }
    if (!failed) failed = co_await core->drive([&] { return SSL_read_ex(ssl, data, buf.size(), &n); }, true);
    if (core->closed) co_return ReadResult{0, core->netError("read", {})};
    if (failed) {
      // After the peer's close alert our own may still be sent.
      if (failed->code != SSL_ERROR_ZERO_RETURN) core->broken = true;
      co_return ReadResult{0, core->netError("read", *failed)};
    }
    // Records already read ahead are decrypted in the same call: one wake-up
    // delivers as much as the buffer takes. An end met on the way is reported
    // by the next read, after these bytes.
    while (n < buf.size() && SSL_has_pending(ssl)) {
      std::size_t more = 0;
      core->prepare();
      const auto next = core->verdict(SSL_read_ex(ssl, data + n, buf.size() - n, &more));
      if (next) {
        if (next->code != SSL_ERROR_WANT_READ && next->code != SSL_ERROR_WANT_WRITE) core->deferred = next;
        break;
      }
      n += more;
    }
    if (!core->writing && !core->io.out.empty()) core->io.sendOut();  // a reply OpenSSL made on the way
    co_return ReadResult{n, {}};
  }

  Task<Error> writeAll(asio::const_buffer buf) override {
    const std::shared_ptr<TlsCore> core = core_;
    if (core->closed) co_return core->netError("write", {});
    if (buf.size() == 0) co_return Error();
    SSL* ssl = core->ssl.get();
    const auto* data = static_cast<const unsigned char*>(buf.data());
    std::optional<SslFailure> failed;
    core->writing = true;
    for (std::size_t at = 0; at < buf.size() && !failed;) {
      const std::size_t piece = std::min(kGatherBytes, buf.size() - at);
      std::size_t n = 0;
      core->io.reserveFor(piece);
      failed = co_await core->drive([&] { return SSL_write_ex(ssl, data + at, piece, &n); });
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
    std::error_code ec;
    core_->sock.cancel(ec);
  }

  void close() override { core_->close(); }

 private:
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

// "[::1]" is ::1; everything else stays as it is.
std::string bareHost(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Server name indication and the name check: DNS names by name, IP literals
// by address, both in the subjectAltName alone (as browsers do: never the CN).
bool setPeerName(SSL* ssl, const std::string& host) {
  std::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace

Task<std::pair<std::unique_ptr<ByteStream>, Error>> startTls(std::unique_ptr<TcpConn> tcp, const std::string& host,
                                                             Deadline& deadline) {
  using Result = std::pair<std::unique_ptr<ByteStream>, Error>;
  auto fail = [](Error err) { return Result{nullptr, std::move(err)}; };

  SSL_CTX* ctx = clientContext();
  BIO_METHOD* method = socketMethod();
  auto core = std::make_shared<TlsCore>(std::move(tcp));
  if (ctx != nullptr) core->ssl.reset(SSL_new(ctx));
  BIO* bio = core->ssl && method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    core->release();
    co_return fail(Error::plain("tls: " + sslReason(ERR_get_error())));
  }
  SSL* ssl = core->ssl.get();
  core->io.fd = core->sock.native_handle();
  BIO_set_data(bio, &core->io);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  if (!setPeerName(ssl, bareHost(host))) {
    core->release();
    co_return fail(Error::plain("tls: invalid server name"));
  }
  static std::atomic<std::uint64_t> connections{0};
  core->sessionTag.peer = bareHost(host) + " " + std::to_string(core->tcp->remotePort());
  core->sessionTag.connection = ++connections;
  SSL_set_app_data(ssl, &core->sessionTag);
  if (SSL_SESSION* session = SessionCache::instance().take(core->sessionTag.peer, core->sessionTag.offered)) {
    SSL_set_session(ssl, session);
    SSL_SESSION_free(session);
  }
  // The socket is non-blocking already (TcpConn), as the BIO's own sends and receives need.

  std::optional<SslFailure> failed;
  {
    // At the deadline the pending wait is cancelled and the handshake fails.
    const Deadline::Hook hook = deadline.onExpiry([&core] { core->tcp->cancel(); });
    failed = co_await core->drive([ssl] { return SSL_connect(ssl); });
  }
  if (failed) {
    core->release();
    co_return fail(deadline.expired() ? dialTimeoutError(core->tcp->remoteText()) : handshakeError(*failed, ssl));
  }
  co_return Result{std::make_unique<TlsStream>(std::move(core)), Error()};
}

}  // namespace qm
