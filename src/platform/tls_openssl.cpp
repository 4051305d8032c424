#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <exception>
#include <optional>

#include "platform/net.hpp"
#include "platform/tls.hpp"

namespace qm {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
// How long the close alert may take to leave before the socket is released anyway.
constexpr std::chrono::seconds kCloseAlertTimeout{5};

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

std::string sslReason(unsigned long code) {
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  return "error " + std::to_string(ERR_GET_REASON(code));
}

bool isSslError(const std::error_code& ec) { return ec.category() == asio::error::get_ssl_category(); }

// A peer's close alert (eof) and a TCP end without one (stream truncated) both end the stream.
bool isStreamEnd(const std::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return true;
  return isSslError(ec) && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// The process-wide client context, made on first use so that SSL_CERT_FILE and
// SSL_CERT_DIR set before then are honoured; loading the trusted roots per
// connection would cost far more than the handshake.
asio::ssl::context* clientContext() {
  static asio::ssl::context* const kContext = []() -> asio::ssl::context* {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // No renegotiation: a write must never have to wait for a read.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return new asio::ssl::context(ctx);
  }();
  return kContext;
}

// The connection's state, shared by the stream and every operation in flight,
// so that a pending handler or the background close alert never outlives it.
struct TlsCore : std::enable_shared_from_this<TlsCore> {
  TlsCore(const asio::any_io_executor& ex, asio::ssl::context& ctx) : tls(ex, ctx) {}

  asio::ip::tcp::socket& socket() { return tls.next_layer(); }

  Error netError(const char* op, const std::error_code& ec) const {
    if (closed) return Error::net(op, "tcp", local, remote, socketCause(ec, true));
    if (isStreamEnd(ec)) return Error::eof();
    if (isSslError(ec)) {
      return Error::net(op, "tcp", local, remote,
                        Error::plain("tls: " + sslReason(static_cast<unsigned long>(ec.value()))));
    }
    return Error::net(op, "tcp", local, remote, socketCause(ec, false));
  }

  void close() {
    if (closed) return;
    closed = true;
    // A write cut short leaves a partial record behind: no alert can follow it.
    if (writing || broken) return release();
    if (reading) {
      // The engine serves one read and one write at a time: the alert waits
      // until the cancelled read has left it.
      alertAfterRead = true;
      std::error_code ec;
      socket().cancel(ec);
      return;
    }
    sendCloseAlert();
  }

  void afterRead() {
    reading = false;
    if (!alertAfterRead) return;
    alertAfterRead = false;
    if (broken) return release();
    sendCloseAlert();
  }

  // Sends our close alert without waiting for the peer's: declaring the
  // peer's as received makes the shutdown finish once ours is written.
  void sendCloseAlert() {
    SSL* ssl = tls.native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    alertTimer.emplace(tls.get_executor(), kCloseAlertTimeout);
    alertTimer->async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->release();
    });
    tls.async_shutdown([self = shared_from_this()](std::error_code) {
      self->alertTimer->cancel();
      self->release();
    });
  }

  void release() {
    std::error_code ec;
    socket().close(ec);
  }

  TlsSocket tls;
  std::string local, remote;
  std::optional<asio::steady_timer> alertTimer;
  bool closed = false;
  bool reading = false;
  bool writing = false;
  bool broken = false;  // a read or write failed: no orderly goodbye is possible
  bool alertAfterRead = false;
};

class TlsStream final : public ByteStream {
 public:
  explicit TlsStream(std::shared_ptr<TlsCore> core) : core_(std::move(core)) {}
  ~TlsStream() override { core_->close(); }

  Task<ReadResult> readSome(asio::mutable_buffer buf) override {
    const std::shared_ptr<TlsCore> core = core_;
    if (core->closed) co_return ReadResult{0, core->netError("read", asio::error::bad_descriptor)};
    core->reading = true;
    auto [ec, n] = co_await core->tls.async_read_some(buf, kAsTuple);
    core->afterRead();
    if (core->closed) co_return ReadResult{0, core->netError("read", asio::error::bad_descriptor)};
    if (ec) {
      // After the peer's close alert our own may still be sent.
      if (ec != asio::error::eof) core->broken = true;
      co_return ReadResult{0, core->netError("read", ec)};
    }
    co_return ReadResult{n, {}};
  }

  Task<Error> writeAll(asio::const_buffer buf) override {
    const std::shared_ptr<TlsCore> core = core_;
    if (core->closed) co_return core->netError("write", asio::error::bad_descriptor);
    core->writing = true;
    auto [ec, n] = co_await asio::async_write(core->tls, buf, kAsTuple);
    core->writing = false;
    if (ec) {
      core->broken = true;
      co_return core->netError("write", ec);
    }
    co_return Error();
  }

  void cancel() override {
    std::error_code ec;
    core_->socket().cancel(ec);
  }

  void close() override { core_->close(); }

 private:
  std::shared_ptr<TlsCore> core_;
};

// Starts an operation whose handler is given by start, and waits for it or for
// the timer's expiry, whichever comes first. Empty means the deadline came
// first; the caller then aborts the operation, whose late handler touches
// nothing but the slot and the objects it keeps alive.
template <class Result, class Start>
Task<std::optional<Result>> untilDeadline(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<void> keepAlive,
                                          Start start) {
  auto slot = std::make_shared<std::optional<Result>>();
  start([slot, timer, keepAlive](auto... args) {
    slot->emplace(std::move(args)...);
    timer->cancel();  // wakes the waiter; the expiry stays for the next step
  });
  co_await timer->async_wait(kAsTuple);
  co_return std::move(*slot);
}

Error timeoutError(const std::string& remote) {
  return Error::net("dial", "tcp", "", remote, Error::plain("i/o timeout"));
}

Error handshakeError(const std::error_code& ec, SSL* ssl) {
  if (!isSslError(ec)) {
    return Error::plain("tls: handshake: " + (isStreamEnd(ec) ? std::string("EOF") : ec.message()));
  }
  const auto code = static_cast<unsigned long>(ec.value());
  std::string text = "tls: " + sslReason(code);
  if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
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

// Server name indication and the name check: DNS names by name, IP literals by address.
bool setPeerName(SSL* ssl, const std::string& host) {
  std::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

bool validPort(const std::string& port) {
  unsigned value = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  return err == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

}  // namespace

Task<std::pair<std::unique_ptr<ByteStream>, Error>> connectTls(asio::any_io_executor ex, const std::string& host,
                                                               const std::string& port, Deadline deadline) {
  using Result = std::pair<std::unique_ptr<ByteStream>, Error>;
  auto fail = [](Error err) { return Result{nullptr, std::move(err)}; };

  if (!validPort(port)) {
    co_return fail(Error::net("dial", "tcp", "", "", Error::plain("address " + port + ": invalid port")));
  }
  asio::ssl::context* ctx = clientContext();
  if (ctx == nullptr) {
    co_return fail(Error::plain("tls: " + sslReason(ERR_get_error())));
  }
  std::shared_ptr<TlsCore> core;
  try {
    core = std::make_shared<TlsCore>(ex, *ctx);
  } catch (const std::exception& e) {
    co_return fail(Error::plain(std::string("tls: ") + e.what()));
  }
  SSL* ssl = core->tls.native_handle();
  // Whole writes: a record stream that is cut short is never resumed with other data.
  // Asio's SSL_MODE_RELEASE_BUFFERS stays: it saves about 16 KiB per idle connection.
  SSL_clear_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
  const std::string name = bareHost(host);
  if (!setPeerName(ssl, name)) co_return fail(Error::plain("tls: invalid server name"));

  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);

  asio::ip::tcp::resolver resolver(ex);
  using Resolved = std::pair<std::error_code, asio::ip::tcp::resolver::results_type>;
  auto resolved = co_await untilDeadline<Resolved>(timer, core, [&](auto handler) {
    resolver.async_resolve(name, port, asio::ip::resolver_base::numeric_service, std::move(handler));
  });
  // A lookup blocked in the system resolver cannot be interrupted; its late answer is dropped.
  if (!resolved) {
    resolver.cancel();
    co_return fail(Error::net("dial", "tcp", "", "", Error::wrap("lookup " + host, Error::plain("i/o timeout"))));
  }
  if (resolved->first || resolved->second.empty()) {
    const std::string cause = resolved->first ? resolved->first.message() : "no such host";
    co_return fail(Error::net("dial", "tcp", "", "", Error::wrap("lookup " + host, Error::plain(cause))));
  }

  auto& sock = core->socket();
  Error firstError;
  std::string remote;
  bool connected = false;
  for (const auto& entry : resolved->second) {
    const auto ep = entry.endpoint();
    remote = endpointText(ep);
    std::error_code ec;
    sock.close(ec);
    sock.open(ep.protocol(), ec);
    if (!ec) {
      auto done = co_await untilDeadline<std::error_code>(
          timer, core, [&](auto handler) { sock.async_connect(ep, std::move(handler)); });
      if (!done) {
        core->release();
        co_return fail(timeoutError(remote));
      }
      ec = *done;
    }
    if (!ec) {
      connected = true;
      break;
    }
    if (!firstError) firstError = Error::net("dial", "tcp", "", remote, socketCause(ec, false));
  }
  if (!connected) co_return fail(firstError);

  setTunnelSocketOptions(sock);
  std::error_code ec;
  if (auto ep = sock.local_endpoint(ec); !ec) core->local = endpointText(ep);
  core->remote = remote;

  auto shaken = co_await untilDeadline<std::error_code>(timer, core, [&](auto handler) {
    core->tls.async_handshake(asio::ssl::stream_base::client, std::move(handler));
  });
  if (!shaken) {
    core->release();
    co_return fail(timeoutError(remote));
  }
  if (*shaken) {
    core->release();
    co_return fail(handshakeError(*shaken, ssl));
  }
  co_return Result{std::make_unique<TlsStream>(std::move(core)), Error()};
}

}  // namespace qm
