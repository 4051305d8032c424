#include "support/test_relay.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <tuple>

#include "peer/accept_value.hpp"
#include "peer/client_frame_head.hpp"
#include "peer/request_head.hpp"

namespace qm::test {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kMaxRequestHead = 65536;
// Larger than any message a test sends, small enough to refuse a garbled length.
constexpr std::uint64_t kMaxFramePayload = 64ull << 20;

std::string sslErrorText(const std::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return reason;
  }
  return ec.message();
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The first identity of a TLS 1.3 pre_shared_key extension: a 2-byte length
// of the identities, then each as a 2-byte length, its bytes and a 4-byte age.
std::string firstPskIdentity(const unsigned char* ext, std::size_t len) {
  if (len < 4) return {};
  const std::size_t n = static_cast<std::size_t>(ext[2]) << 8 | ext[3];
  if (4 + n > len) return {};
  return std::string(reinterpret_cast<const char*>(ext + 4), n);
}

}  // namespace

std::vector<std::uint8_t> encodeFrame(const OutFrame& frame) {
  const peer::ServerFrameHead head{
      .opcode = frame.opcode,
      .fin = frame.fin,
      .reserved =
          static_cast<std::uint8_t>((frame.rsv1 ? 0x40 : 0) | (frame.rsv2 ? 0x20 : 0) | (frame.rsv3 ? 0x10 : 0)),
      .payloadLength = frame.declaredLength.value_or(frame.payload.size()),
      .form = frame.length,
      .maskKey = frame.maskKey,
  };
  std::vector<std::uint8_t> out(peer::serverFrameHeadSize(head) + frame.payload.size());
  std::uint8_t* const payload = out.data() + peer::writeServerFrameHead(out, head);
  if (frame.maskKey) {
    peer::applyMask(payload, frame.payload.data(), frame.payload.size(), *frame.maskKey, 0);
  } else {
    std::copy(frame.payload.begin(), frame.payload.end(), payload);
  }
  return out;
}

OutFrame dataFrame(std::uint8_t opcode, std::string_view payload, bool fin) {
  OutFrame frame;
  frame.opcode = opcode;
  frame.fin = fin;
  frame.payload.assign(payload.begin(), payload.end());
  return frame;
}

OutFrame closeFrame(std::optional<std::uint16_t> code, std::string_view reason) {
  OutFrame frame;
  frame.opcode = kClose;
  if (code) {
    frame.payload.resize(2 + reason.size());
    frame.payload[0] = static_cast<std::uint8_t>(*code >> 8);
    frame.payload[1] = static_cast<std::uint8_t>(*code);
    std::copy(reason.begin(), reason.end(), frame.payload.begin() + 2);
  }
  return frame;
}

std::string websocketAccept(std::string_view key) { return peer::acceptValue(key); }

std::optional<std::string> SessionLog::header(std::string_view name) const { return peer::findHeader(headers, name); }

struct TestRelay::Impl {
  // Recordings, shared with the test thread.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::deque<SessionLog> logs;

  template <class Fn>
  void update(std::size_t index, Fn&& fn) {
    {
      std::lock_guard lock(mu);
      fn(logs[index]);
    }
    changed.notify_all();
  }

  RelayScript script;
  Error startError;
  std::uint16_t port = 0;
  std::set<std::string> fired;  // relay thread only

  asio::io_context io{1};
  std::unique_ptr<asio::ssl::context> ssl;
  asio::ip::tcp::acceptor acceptor{io};
  // Never expires; cancelled whenever a trigger fires, to wake its waiters.
  asio::steady_timer triggerSignal{io, asio::steady_timer::time_point::max()};
  std::thread thread;

  Error makeContext(const RelayOptions& options);
  Error listen(const std::string& address, std::uint16_t port);
  Task<void> acceptLoop();
};

struct RelaySession::State {
  State(TestRelay::Impl* relay, std::size_t index, asio::ip::tcp::socket sock)
      : relay(relay), index(index), tls(std::move(sock), *relay->ssl) {}

  asio::ip::tcp::socket& socket() { return tls.next_layer(); }

  template <class Fn>
  void record(Fn&& fn) {
    relay->update(index, std::forward<Fn>(fn));
  }

  // Records how the peer's side ended, and gives the failure as a value.
  Error recordReadEnd(const std::error_code& ec, bool overTls) {
    PeerEnd end = PeerEnd::Failed;
    if (ec == asio::error::eof) {
      end = overTls ? PeerEnd::CloseAlert : PeerEnd::TcpEnd;
    } else if (ec == asio::ssl::error::stream_truncated ||
               (ec.category() == asio::error::get_ssl_category() &&
                ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      end = PeerEnd::TcpEnd;
    } else if (ec == asio::error::connection_reset) {
      end = PeerEnd::Reset;
    } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return Error::plain("relay: connection closed by the script");
    }
    const std::string text = sslErrorText(ec);
    record([&](SessionLog& log) {
      if (log.end != PeerEnd::Open) return;
      log.end = end;
      if (end == PeerEnd::Failed) log.endError = text;
    });
    return end == PeerEnd::Failed ? Error::plain("relay: read: " + text) : Error::eof();
  }

  // Reads one chunk into in, over TLS once it is up and not torn down.
  Task<Error> readChunk() {
    // Only a partial frame or head is ever left over, so moving it is cheap.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(inPos));
    inPos = 0;
    const std::size_t old = in.size();
    in.resize(old + kReadChunk);
    const bool overTls = tlsOk && !torndown;
    const auto buf = asio::buffer(in.data() + old, kReadChunk);
    std::error_code ec;
    std::size_t n = 0;
    if (overTls) {
      std::tie(ec, n) = co_await tls.async_read_some(buf, kAsTuple);
    } else {
      std::tie(ec, n) = co_await socket().async_read_some(buf, kAsTuple);
    }
    in.resize(old + n);
    if (ec) co_return recordReadEnd(ec, overTls);
    co_return Error();
  }

  std::span<const std::uint8_t> unread() const { return {in.data() + inPos, in.size() - inPos}; }

  Task<Error> need(std::size_t n) {
    while (in.size() - inPos < n) {
      if (auto err = co_await readChunk()) co_return err;
    }
    co_return Error();
  }

  Task<Error> write(std::vector<std::uint8_t> bytes) {
    std::error_code ec;
    std::size_t n = 0;
    if (tlsOk && !torndown) {
      std::tie(ec, n) = co_await asio::async_write(tls, asio::buffer(bytes), kAsTuple);
    } else {
      std::tie(ec, n) = co_await asio::async_write(socket(), asio::buffer(bytes), kAsTuple);
    }
    if (ec) co_return Error::plain("relay: write: " + sslErrorText(ec));
    co_return Error();
  }

  Task<Error> reply(std::string head) {
    replied = true;
    co_return co_await write(std::vector<std::uint8_t>(head.begin(), head.end()));
  }

  TestRelay::Impl* relay;
  std::size_t index;
  asio::ssl::stream<asio::ip::tcp::socket> tls;
  std::vector<std::uint8_t> in;  // bytes read and not yet consumed, from inPos
  std::size_t inPos = 0;
  bool tlsTried = false, tlsOk = false;
  Error tlsResult;
  bool requestRead = false;
  std::string secKey;
  bool replied = false, upgraded = false;
  bool torndown = false;  // our side of TLS or TCP has ended; only draining is left
  bool recordFrames = true;
  std::string offeredTicket;  // noted by the client hello callback, logged with the handshake

  // The session's SSL leads back to it through this index (asio keeps its own
  // use of the app data).
  static int sslIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }
  static State* of(const SSL* ssl) { return static_cast<State*>(SSL_get_ex_data(ssl, sslIndex())); }

  static int noteOfferedTicket(SSL* ssl, int*, void*) {
    State* s = of(ssl);
    if (s == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
    const unsigned char* ext = nullptr;
    std::size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &ext, &len) == 1) {
      s->offeredTicket = firstPskIdentity(ext, len);
    } else if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &ext, &len) == 1) {
      s->offeredTicket.assign(reinterpret_cast<const char*>(ext), len);
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  static void noteRecord(int writeP, int, int contentType, const void* buf, std::size_t len, SSL* ssl, void*) {
    State* s = of(ssl);
    if (s == nullptr || writeP != 0 || contentType != SSL3_RT_HEADER || len < 5 || !SSL_is_init_finished(ssl)) return;
    const auto* head = static_cast<const unsigned char*>(buf);
    const std::size_t length = static_cast<std::size_t>(head[3]) << 8 | head[4];
    s->record([&](SessionLog& log) { log.recordLengths.push_back(length); });
  }
};

RelaySession::RelaySession(std::unique_ptr<State> state) : state_(std::move(state)) {}

RelaySession::~RelaySession() {
  std::error_code ec;
  state_->socket().close(ec);
}

asio::any_io_executor RelaySession::executor() const { return state_->tls.get_executor(); }

Task<Error> RelaySession::startTls() {
  State& s = *state_;
  if (s.tlsTried) co_return s.tlsResult;
  s.tlsTried = true;
  SSL* ssl = s.tls.native_handle();
  SSL_set_ex_data(ssl, State::sslIndex(), &s);
  SSL_set_msg_callback(ssl, &State::noteRecord);
  auto [ec] = co_await s.tls.async_handshake(asio::ssl::stream_base::server, kAsTuple);
  if (ec) {
    const std::string text = sslErrorText(ec);
    s.record([&](SessionLog& log) { log.tlsError = text; });
    s.tlsResult = Error::plain("relay: tls: " + text);
    co_return s.tlsResult;
  }
  s.tlsOk = true;
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const bool resumed = SSL_session_reused(ssl) == 1;
  s.record([&](SessionLog& log) {
    log.tlsDone = true;
    if (sni != nullptr) log.sni = sni;
    log.offeredTicket = s.offeredTicket;
    log.resumed = resumed;
  });
  co_return Error();
}

Task<Error> RelaySession::readRequest() {
  State& s = *state_;
  if (s.requestRead) co_return Error();
  if (auto err = co_await startTls()) co_return err;
  std::size_t headSize = 0;
  for (;;) {
    const auto unread = s.unread();
    headSize = peer::requestHeadSize({reinterpret_cast<const char*>(unread.data()), unread.size()});
    if (headSize > 0) break;
    if (unread.size() > kMaxRequestHead) co_return Error::plain("relay: request head too long");
    if (auto err = co_await s.readChunk()) co_return err;
  }
  const auto first = s.in.begin() + static_cast<std::ptrdiff_t>(s.inPos);
  std::string head(first, first + static_cast<std::ptrdiff_t>(headSize));
  s.inPos += headSize;
  s.requestRead = true;
  peer::RequestHead parsed = peer::parseRequestHead(head);
  s.secKey = parsed.webSocketKey();
  s.record([&](SessionLog& log) {
    log.request = std::move(head);
    log.requestLine = std::move(parsed.requestLine);
    log.headers = std::move(parsed.headers);
  });
  co_return Error();
}

Task<Error> RelaySession::acceptUpgrade(std::vector<std::string> extraHeaders) {
  if (auto err = co_await readRequest()) co_return err;
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      websocketAccept(state_->secKey) + "\r\n";
  for (const auto& line : extraHeaders) head += line + "\r\n";
  head += "\r\n";
  state_->upgraded = true;
  co_return co_await state_->reply(std::move(head));
}

Task<Error> RelaySession::acceptWithWrongKey() {
  if (auto err = co_await readRequest()) co_return err;
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      websocketAccept(state_->secKey + "x") + "\r\n\r\n";
  co_return co_await state_->reply(std::move(head));
}

Task<Error> RelaySession::refuseUpgrade(int status, std::string body, std::vector<std::string> extraHeaders) {
  if (auto err = co_await readRequest()) co_return err;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (const auto& line : extraHeaders) head += line + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  co_return co_await state_->reply(std::move(head));
}

Task<Error> RelaySession::sendRaw(std::string_view bytes) {
  co_return co_await state_->write(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Task<Error> RelaySession::sendFrame(const OutFrame& frame) {
  if (!state_->replied) {
    if (auto err = co_await acceptUpgrade()) co_return err;
  }
  co_return co_await state_->write(encodeFrame(frame));
}

Task<Error> RelaySession::requestRenegotiation() {
  State& s = *state_;
  if (Error err = co_await startTls()) co_return err;
  if (SSL_renegotiate(s.tls.native_handle()) != 1) co_return Error::plain("relay: tls: cannot renegotiate");
  // On a server the handshake call only sends the request.
  auto [ec] = co_await s.tls.async_handshake(asio::ssl::stream_base::server, kAsTuple);
  if (ec) co_return Error::plain("relay: tls: " + sslErrorText(ec));
  co_return Error();
}

Task<std::vector<std::uint8_t>> RelaySession::readRaw() {
  State& s = *state_;
  if (s.inPos == s.in.size()) {
    if (auto err = co_await s.readChunk()) co_return std::vector<std::uint8_t>();
  }
  std::vector<std::uint8_t> out(s.in.begin() + static_cast<std::ptrdiff_t>(s.inPos), s.in.end());
  s.inPos = s.in.size();
  co_return out;
}

Task<std::pair<ReceivedFrame, Error>> RelaySession::readFrame() {
  State& s = *state_;
  if (!s.replied) {
    if (auto err = co_await acceptUpgrade()) co_return std::pair{ReceivedFrame{}, err};
  }
  peer::ClientHeadParse parse;
  while ((parse = peer::parseClientFrameHead(s.unread())).need > 0) {
    if (auto err = co_await s.need(s.unread().size() + parse.need)) co_return std::pair{ReceivedFrame{}, err};
  }
  const peer::ClientFrameHead& head = parse.head;
  const std::uint64_t length = head.payloadLength;
  if (length > kMaxFramePayload) {
    co_return std::pair{ReceivedFrame{}, Error::plain("relay: frame of " + std::to_string(length) + " bytes")};
  }
  if (auto err = co_await s.need(head.size + length)) co_return std::pair{ReceivedFrame{}, err};
  ReceivedFrame frame;
  frame.fin = head.fin;
  frame.rsv1 = (head.reserved & 0x40) != 0;
  frame.rsv2 = (head.reserved & 0x20) != 0;
  frame.rsv3 = (head.reserved & 0x10) != 0;
  frame.opcode = head.opcode;
  frame.masked = head.masked;
  const std::uint8_t* const payload = s.unread().data() + head.size;
  frame.payload.resize(static_cast<std::size_t>(length));
  if (head.masked) {
    peer::applyMask(frame.payload.data(), payload, frame.payload.size(), head.maskKey, 0);
  } else {
    std::copy_n(payload, frame.payload.size(), frame.payload.begin());
  }
  s.inPos += head.size + length;
  if (frame.opcode == kClose && frame.payload.size() >= 2) {
    frame.closeCode = static_cast<std::uint16_t>((frame.payload[0] << 8) | frame.payload[1]);
    frame.closeReason.assign(frame.payload.begin() + 2, frame.payload.end());
  }
  s.record([&](SessionLog& log) {
    ++log.framesRead;
    log.payloadBytesRead += length;
    if (s.recordFrames) log.frames.push_back(frame);
  });
  co_return std::pair{std::move(frame), Error()};
}

void RelaySession::stopRecordingFrames() { state_->recordFrames = false; }

Task<void> RelaySession::waitPeerEnd() {
  State& s = *state_;
  if (s.upgraded && !s.torndown) {
    for (;;) {
      auto [frame, err] = co_await readFrame();
      if (err) co_return;
    }
  }
  for (;;) {
    if (auto err = co_await s.readChunk()) co_return;
    s.inPos = s.in.size();
  }
}

Task<void> RelaySession::drop() {
  State& s = *state_;
  if (s.tlsOk && !s.torndown) {
    // Our close alert only; the peer's answer, if any, is drained below.
    SSL* ssl = s.tls.native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    co_await s.tls.async_shutdown(kAsTuple);
  }
  co_await closeTcp();
}

Task<void> RelaySession::closeTcp() {
  State& s = *state_;
  s.torndown = true;
  std::error_code ec;
  s.socket().shutdown(asio::socket_base::shutdown_send, ec);
  // Closing with unread bytes would reset the connection; read until the peer ends instead.
  co_await waitPeerEnd();
  s.socket().close(ec);
}

void RelaySession::reset() {
  std::error_code ec;
  state_->torndown = true;
  state_->socket().set_option(asio::socket_base::linger(true, 0), ec);
  state_->socket().close(ec);
}

Task<void> RelaySession::waitTrigger(std::string name) {
  TestRelay::Impl& relay = *state_->relay;
  while (relay.fired.count(name) == 0) {
    co_await relay.triggerSignal.async_wait(kAsTuple);
  }
}

Error TestRelay::Impl::makeContext(const RelayOptions& options) {
  const ServerCredentials& creds =
      options.credentials.certPem.empty() ? serverCredentials(options.cert) : options.credentials;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Error::plain("relay: SSL_CTX_new failed");
  ssl = std::make_unique<asio::ssl::context>(ctx);
  switch (options.versions) {
    case TlsVersions::Default: SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION); break;
    case TlsVersions::Tls12Only:
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      break;
    case TlsVersions::Tls11Only:
      // TLS 1.1 needs SHA-1, which any higher security level refuses.
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
      SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
      break;
    case TlsVersions::Tls10Only:
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
      break;
  }
  SSL_CTX_set_client_hello_cb(ctx, &RelaySession::State::noteOfferedTicket, nullptr);
  if (options.refuseResumption) {
    // A ticket that cannot be used, and no cache of session IDs to fall back on.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_session_ticket_cb(
        ctx, nullptr,
        [](SSL*, SSL_SESSION*, const unsigned char*, std::size_t, SSL_TICKET_STATUS, void*) -> SSL_TICKET_RETURN {
          return SSL_TICKET_RETURN_IGNORE_RENEW;
        },
        nullptr);
  }
  if (!options.ticketKeys.empty() &&
      SSL_CTX_set_tlsext_ticket_keys(ctx, const_cast<char*>(options.ticketKeys.data()),
                                     static_cast<long>(options.ticketKeys.size())) != 1) {
    return Error::plain("relay: unusable session ticket keys");
  }
  // The leaf first, then the intermediates that go with it.
  BIO* certBio = BIO_new_mem_buf(creds.certPem.data(), static_cast<int>(creds.certPem.size()));
  std::vector<X509*> chain;
  while (X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr)) chain.push_back(cert);
  ERR_clear_error();  // the end of the PEM text
  BIO_free(certBio);
  // Some tests present MD5 or SHA-1 signatures, which the relay's own
  // security level would refuse to load: refusing them is the client's part.
  for (X509* cert : chain) {
    int digest = NID_undef;
    X509_get_signature_info(cert, &digest, nullptr, nullptr, nullptr);
    if (digest == NID_sha1 || digest == NID_md5) SSL_CTX_set_security_level(ctx, 0);
  }
  bool ok = !chain.empty() && SSL_CTX_use_certificate(ctx, chain.front()) == 1;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // The context takes the intermediates it accepts; the leaf it copies.
    if (i == 0 || !ok || SSL_CTX_add0_chain_cert(ctx, chain[i]) != 1) {
      X509_free(chain[i]);
      if (i > 0) ok = false;
    }
  }
  BIO* keyBio = BIO_new_mem_buf(creds.keyPem.data(), static_cast<int>(creds.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  if (!ok) return Error::plain("relay: unusable certificate or key");
  return Error();
}

Error TestRelay::Impl::listen(const std::string& address, std::uint16_t wantedPort) {
  const asio::ip::tcp::endpoint ep(asio::ip::make_address(address), wantedPort);
  std::error_code ec;
  auto fail = [&](const char* call) {
    return Error::net("listen", "tcp", address + ":" + std::to_string(wantedPort), "",
                      Error::plain(std::string(call) + ": " + ec.message()));
  };
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  // A fixed port must be usable again right after the previous run's relay.
  if (wantedPort != 0) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  port = acceptor.local_endpoint(ec).port();
  return Error();
}

namespace {

Task<void> runScript(TestRelay::Impl* relay, std::shared_ptr<RelaySession> session) {
  co_await relay->script(*session);
}

}  // namespace

Task<void> TestRelay::Impl::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kAsTuple);
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // Small scripted writes go out at once rather than wait on the peer's delayed ACK.
    std::error_code nodelayEc;
    sock.set_option(asio::ip::tcp::no_delay(true), nodelayEc);
    std::size_t index = 0;
    {
      std::lock_guard lock(mu);
      index = logs.size();
      logs.emplace_back();
    }
    changed.notify_all();
    auto state = std::make_unique<RelaySession::State>(this, index, std::move(sock));
    std::shared_ptr<RelaySession> session(new RelaySession(std::move(state)));
    asio::co_spawn(io, runScript(this, std::move(session)), [this, index](std::exception_ptr e) {
      std::string what;
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          what = ex.what();
        } catch (...) {
          what = "unknown exception";
        }
      }
      update(index, [&](SessionLog& log) {
        log.scriptDone = true;
        log.scriptError = what;
      });
    });
  }
}

TestRelay::TestRelay(RelayScript script, RelayOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  if ((impl_->startError = impl_->makeContext(options))) return;
  if ((impl_->startError = impl_->listen(options.address, options.port))) return;
  Impl* impl = impl_.get();
  asio::co_spawn(impl->io, impl->acceptLoop(), [impl](std::exception_ptr e) {
    if (e) impl->startError = Error::plain("relay: accept loop failed");
  });
  impl->thread = std::thread([impl] { impl->io.run(); });
}

TestRelay::~TestRelay() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Error TestRelay::error() const { return impl_->startError; }

std::uint16_t TestRelay::port() const { return impl_->port; }

std::size_t TestRelay::sessionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->logs.size();
}

SessionLog TestRelay::session(std::size_t i) const {
  std::lock_guard lock(impl_->mu);
  return i < impl_->logs.size() ? impl_->logs[i] : SessionLog{};
}

std::optional<SessionLog> TestRelay::waitSession(std::size_t i, const std::function<bool(const SessionLog&)>& pred,
                                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  const bool ok =
      impl_->changed.wait_for(lock, timeout, [&] { return i < impl_->logs.size() && pred(impl_->logs[i]); });
  if (!ok) return std::nullopt;
  return impl_->logs[i];
}

void TestRelay::fire(const std::string& name) {
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl, name] {
    impl->fired.insert(name);
    impl->triggerSignal.cancel();
  });
}

RelayScript echoScript() {
  return [](RelaySession& s) -> Task<void> {
    for (;;) {
      auto [frame, err] = co_await s.readFrame();
      if (err) co_return;
      switch (frame.opcode) {
        case kContinuation:
        case kText:
        case kBinary: {
          OutFrame back;
          back.opcode = frame.opcode;
          back.fin = frame.fin;
          back.payload = std::move(frame.payload);
          if (auto err = co_await s.sendFrame(back)) co_return;
          break;
        }
        case kPing: {
          OutFrame pong;
          pong.opcode = kPong;
          pong.payload = std::move(frame.payload);
          if (auto err = co_await s.sendFrame(pong)) co_return;
          break;
        }
        case kClose:
          co_await s.sendFrame(closeFrame(frame.closeCode));
          co_await s.drop();
          co_return;
        default: break;
      }
    }
  };
}

namespace {

Task<void> sendPattern(RelaySession& s, std::uint64_t total, std::size_t messageSize) {
  std::uint64_t offset = 0;
  while (offset < total) {
    OutFrame frame;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(messageSize, total - offset));
    frame.payload.resize(n);
    for (std::size_t i = 0; i < n; ++i) frame.payload[i] = patternByte(offset + i);
    offset += n;
    if (auto err = co_await s.sendFrame(frame)) co_return;
  }
}

}  // namespace

RelayScript sinkSourceScript(std::uint64_t sourceBytes, std::size_t messageSize) {
  return [sourceBytes, messageSize](RelaySession& s) -> Task<void> {
    if (auto err = co_await s.acceptUpgrade()) co_return;
    s.stopRecordingFrames();
    using namespace asio::experimental::awaitable_operators;
    co_await (sendPattern(s, sourceBytes, messageSize) && s.waitPeerEnd());
  };
}

}  // namespace qm::test
