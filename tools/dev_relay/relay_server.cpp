#include "dev_relay/relay_server.hpp"

#include <openssl/ssl.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/signal_set.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "peer/accept_value.hpp"
#include "peer/client_frame_head.hpp"
#include "peer/mask.hpp"
#include "peer/request_head.hpp"
#include "peer/server_frame_head.hpp"
#include "platform/base/task.hpp"
#include "platform/os/process_limits.hpp"

namespace qm::relay {

namespace {

using asio::ip::tcp;
using Task0 = asio::awaitable<void>;
// Completion errors come back as the first tuple element instead of exceptions, so every await
// below checks its own error code.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kUpBufferSize = 256 * 1024;
constexpr std::size_t kMaxMessage = 65'536;
constexpr std::size_t kMaxRequestHead = 16 * 1024;
constexpr std::string_view kTunnelPath = "/qm/ws/tunnel";
constexpr auto kCloseReplyWait = std::chrono::seconds(5);
// A complete close frame with a normal status, written as is when the target ends or the source
// runs out.
constexpr std::uint8_t kClose1000[] = {0x88, 0x02, 0x03, 0xE8};

// The binary frame of the n payload bytes at payload, its head written into
// the room in front of them, so that the frame leaves in one write.
asio::const_buffer binaryFrameAt(std::uint8_t* payload, std::size_t n) {
  // The caller must leave at least kMaxServerFrameHead writable bytes before payload, as the down
  // buffer does; the head is sized for n, so it ends exactly where the payload begins.
  const peer::ServerFrameHead head{.opcode = peer::kBinary, .payloadLength = n};
  const std::size_t size = peer::serverFrameHeadSize(head);
  peer::writeServerFrameHead({payload - size, size}, head);
  return asio::buffer(payload - size, size + n);
}

struct Relay {
  // The hint of 1 matches the single thread that calls run in runRelay.
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::endpoint target;
  RelayConfig::Mode mode = RelayConfig::Mode::Forward;
  std::uint64_t sourceBytes = 0;
  bool verbose = false;
  // Counts upgraded tunnels to give each one an id starting at 1.
  std::uint64_t tunnels = 0;
};

// One tunnel: the client's TLS stream, the connection to the target, and
// one buffer per direction, allocated once.
struct Session : std::enable_shared_from_this<Session> {
  // The TLS stream uses the relay's shared context, whose certificate and key are loaded before
  // any session exists.
  Session(tcp::socket socket, Relay& relay)
      : relay(relay), tls(std::move(socket), relay.tls), target(relay.io), closeWait(relay.io) {}

  Relay& relay;
  asio::ssl::stream<tcp::socket> tls;
  tcp::socket target;
  asio::steady_timer closeWait;
  std::unique_ptr<std::uint8_t[]> up{new std::uint8_t[kUpBufferSize]};
  // Room for one message's payload, with head room in front so binaryFrameAt can frame any read in
  // place.
  std::unique_ptr<std::uint8_t[]> down{new std::uint8_t[peer::kMaxServerFrameHead + kMaxMessage]};
  // up holds unread client bytes in [upStart, upEnd); serveTunnel seeds it with whatever followed
  // the HTTP head.
  std::size_t upStart = 0, upEnd = 0;
  bool closed = false;
  std::uint64_t id = 0;

  // Runs once, guarded by closed. Closing both sockets makes the other coroutines' pending reads
  // and writes fail, and cancelling closeWait ends a close-reply wait early, which is how a
  // client's close answer cuts the 5 s wait short.
  void closeAll() {
    if (closed) return;
    closed = true;
    std::error_code ignored;
    target.close(ignored);
    tls.lowest_layer().close(ignored);
    closeWait.cancel();
    if (relay.verbose) {
      std::fprintf(stderr, "dev-relay: tunnel %llu ended\n", static_cast<unsigned long long>(id));
      std::fflush(stderr);
    }
  }

  // The write error is ignored: callers return right after, and the session ends when its last
  // owner lets go.
  Task0 respond(std::string_view text) {
    co_await asio::async_write(tls, asio::buffer(text.data(), text.size()), kAsTuple);
  }
};

// Echo mode: the payload goes back as binary messages of at most 64 KiB.
asio::awaitable<bool> echoBack(Session& s, const std::uint8_t* data, std::size_t size) {
  // The data sits in the up buffer, so each chunk is copied into the down buffer's payload room
  // before framing; 150,000 bytes go out as 65,536, 65,536 and 18,928.
  std::uint8_t* const payload = s.down.get() + peer::kMaxServerFrameHead;
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = std::min(kMaxMessage, size - at);
    std::memcpy(payload, data + at, n);
    auto [ec, written] = co_await asio::async_write(s.tls, binaryFrameAt(payload, n), kAsTuple);
    if (ec) co_return false;
    at += n;
  }
  co_return true;
}

// Client to target: frames are unmasked in place and their payloads packed
// to the front of the buffer, so each read leaves in one write.
Task0 upstream(std::shared_ptr<Session> s) {
  std::uint8_t* const buf = s->up.get();
  // left, key and phase carry a data frame across several reads, so unmasking resumes at the right
  // mask byte.
  std::uint64_t left = 0;  // payload bytes of the current data frame still to come
  peer::MaskKey key{};
  std::size_t phase = 0;
  std::uint64_t drained = 0;  // payload bytes, for the sink's report
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // out marks where the next unmasked payload goes; it never passes at, so unmasking forward in
    // the same buffer never overwrites bytes still to be read.
    std::size_t out = 0;
    std::size_t at = s->upStart;
    bool ended = false;
    while (at < s->upEnd) {
      if (left > 0) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, s->upEnd - at));
        phase = peer::applyMask(buf + out, buf + at, take, key, phase);
        out += take;
        at += take;
        left -= take;
        continue;
      }
      const peer::ClientHeadParse parse = peer::parseClientFrameHead({buf + at, s->upEnd - at});
      // Only part of a head is buffered: keep it and read more.
      if (parse.need > 0) break;
      const peer::ClientFrameHead& head = parse.head;
      // Client frames must be masked and use no reserved bits; anything else ends the tunnel
      // without a close reply.
      if (!head.masked || head.reserved != 0) {
        ended = true;
        break;
      }
      // Opcodes from close upward are control frames; text, binary and continuation frames all
      // count as data, and only their payloads are kept.
      if (head.opcode >= peer::kClose) {  // a control frame
        if (head.payloadLength > 125) {
          ended = true;
          break;
        }
        // A control frame is skipped only once it is wholly buffered; until then it waits at the
        // front for the next read.
        if (s->upEnd - at < head.size + head.payloadLength) break;
        at += head.size + static_cast<std::size_t>(head.payloadLength);
        // A close ends the tunnel; pings and pongs carry nothing for the target.
        if (head.opcode == peer::kClose) {
          ended = true;
          break;
        }
        continue;
      }
      at += head.size;
      // An empty data frame leaves left at 0, so the loop goes straight on to the next head.
      left = head.payloadLength;
      key = head.maskKey;
      phase = 0;
    }
    drained += out;
    // Sink and Source modes drop the payload after counting it.
    if (out > 0 && s->relay.mode == RelayConfig::Mode::Echo) {
      if (!co_await echoBack(*s, buf, out)) ended = true;
    } else if (out > 0 && s->relay.mode == RelayConfig::Mode::Forward) {
      // The payloads of every frame parsed in this pass leave in one write, and the next read
      // waits for it.
      auto [ec, n] = co_await asio::async_write(s->target, asio::buffer(buf, out), kAsTuple);
      if (ec) ended = true;
    }
    if (ended) break;
    // What is left is at most part of a head or of a control frame.
    const std::size_t rest = s->upEnd - at;
    // Moves the leftover to the front so the next read can use the rest of the buffer.
    std::memmove(buf, buf + at, rest);
    s->upStart = 0;
    s->upEnd = rest;
    auto [ec, n] = co_await s->tls.async_read_some(asio::buffer(buf + rest, kUpBufferSize - rest), kAsTuple);
    if (ec) break;
    s->upEnd += n;
  }
  // drained counts payload in every mode, but only the sink reports it.
  if (s->relay.mode == RelayConfig::Mode::Sink && s->relay.verbose) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "dev-relay: tunnel %llu drained %llu bytes in %.6f s\n",
                 static_cast<unsigned long long>(s->id), static_cast<unsigned long long>(drained), took.count());
    std::fflush(stderr);
  }
  s->closeAll();
}

// Target to client: each read becomes one binary message, its head written
// right in front of it so that the frame leaves in one write.
Task0 downstream(std::shared_ptr<Session> s) {
  std::uint8_t* const payload = s->down.get() + peer::kMaxServerFrameHead;
  for (;;) {
    // Reads at most one message's worth, so each payload fits the room after its head.
    auto [ec, n] = co_await s->target.async_read_some(asio::buffer(payload, kMaxMessage), kAsTuple);
    if (ec) {
      // An error other than end of file, or one after the session has already closed, ends without
      // a close frame.
      if (ec != asio::error::eof || s->closed) break;
      // The target ended: a normal close, then the client's answer or the wait's end.
      auto [wec, wn] = co_await asio::async_write(s->tls, asio::buffer(kClose1000), kAsTuple);
      if (wec) break;
      s->closeWait.expires_after(kCloseReplyWait);
      // The wait's result is ignored: expiry and cancellation by closeAll both lead to closing.
      co_await s->closeWait.async_wait(kAsTuple);
      break;
    }
    auto [wec, wn] = co_await asio::async_write(s->tls, binaryFrameAt(payload, n), kAsTuple);
    if (wec) break;
  }
  s->closeAll();
}

// Source mode: the relay's own bytes, then a normal close.
Task0 source(std::shared_ptr<Session> s) {
  std::uint8_t* const payload = s->down.get() + peer::kMaxServerFrameHead;
  // Filled once with a fixed pattern; every message sends a prefix of it. 100,000 source bytes go
  // as 65,536 and 34,464, then the close frame.
  for (std::size_t i = 0; i < kMaxMessage; ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + 7);
  std::uint64_t left = s->relay.sourceBytes;
  // Stops early once the session is closed, for instance after upstream sees the client's own
  // close.
  while (left > 0 && !s->closed) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMaxMessage));
    auto [ec, written] = co_await asio::async_write(s->tls, binaryFrameAt(payload, n), kAsTuple);
    if (ec) break;
    left -= n;
  }
  // The close goes out only when every byte was sent.
  if (left == 0 && !s->closed) {
    auto [ec, written] = co_await asio::async_write(s->tls, asio::buffer(kClose1000), kAsTuple);
    if (!ec) {
      s->closeWait.expires_after(kCloseReplyWait);
      co_await s->closeWait.async_wait(kAsTuple);
    }
  }
  s->closeAll();
}

Task0 serveTunnel(std::shared_ptr<Session> s) {
  // A failed handshake returns at once, and the session is freed with its last shared_ptr.
  if (auto [ec] = co_await s->tls.async_handshake(asio::ssl::stream_base::server, kAsTuple); ec) co_return;
  std::uint8_t* const buf = s->up.get();
  std::size_t have = 0;
  std::size_t headSize = 0;
  // Reads until requestHeadSize reports a complete head; a head that fills 16 KiB without
  // completing drops the connection without a reply.
  while (headSize == 0) {
    if (have >= kMaxRequestHead) co_return;
    auto [ec, n] = co_await s->tls.async_read_some(asio::buffer(buf + have, kMaxRequestHead - have), kAsTuple);
    if (ec) co_return;
    have += n;
    headSize = peer::requestHeadSize(std::string_view(reinterpret_cast<const char*>(buf), have));
  }
  // Only the head is parsed; any bytes after it may already be WebSocket frames and are kept for
  // upstream.
  const peer::RequestHead req = peer::parseRequestHead(std::string_view(reinterpret_cast<const char*>(buf), headSize));
  const std::string key = req.webSocketKey();
  if (req.method != "GET" || req.path() != kTunnelPath || key.empty()) {
    co_await s->respond("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    co_return;
  }
  if (s->relay.mode == RelayConfig::Mode::Forward) {
    // The target is connected before the 101 reply, so a client whose target is down gets a 502
    // rather than a tunnel that closes at once.
    if (auto [ec] = co_await s->target.async_connect(s->relay.target, kAsTuple); ec) {
      co_await s->respond("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      co_return;
    }
    s->target.set_option(tcp::no_delay(true));
  }
  const std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      peer::acceptValue(key) + "\r\n\r\n";
  if (auto [ec, n] = co_await asio::async_write(s->tls, asio::buffer(response), kAsTuple); ec) co_return;
  s->upStart = headSize;
  s->upEnd = have;
  s->id = ++s->relay.tunnels;
  if (s->relay.verbose) {
    const SSL* ssl = s->tls.native_handle();
    std::fprintf(stderr, "dev-relay: tunnel %llu open (%s %s)\n", static_cast<unsigned long long>(s->id),
                 SSL_get_version(ssl), SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)));
    std::fflush(stderr);
  }
  // Every coroutine of the session runs on the stream's executor, the single io_context thread.
  const auto ex = s->tls.get_executor();
  spawn(ex, upstream(s));
  // Echo and Sink need only upstream; Forward adds downstream and Source adds source.
  if (s->relay.mode == RelayConfig::Mode::Forward) spawn(ex, downstream(s));
  if (s->relay.mode == RelayConfig::Mode::Source) spawn(ex, source(s));
}

Task0 acceptLoop(Relay& relay, tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (ec) {
      // Cancellation ends the loop; any other error is retried after the pause.
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or similar: wait a moment rather than spin.
      asio::steady_timer pause(relay.io, std::chrono::milliseconds(50));
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    std::error_code ignored;
    // Small frames go out at once instead of waiting to merge with later ones.
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket), relay);
    spawn(relay.io.get_executor(), serveTunnel(std::move(session)));
  }
}

Error loadCredentials(Relay& relay, const RelayConfig& config) {
  SSL_CTX* ctx = relay.tls.native_handle();
  // TLS 1.0 and 1.1 clients are refused.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Idle tunnels give their record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // This list governs TLS 1.3 only; once it is set, the server's order of suites wins over the
  // client's.
  if (!config.ciphersuites.empty()) {
    if (SSL_CTX_set_ciphersuites(ctx, config.ciphersuites.c_str()) != 1) {
      return Error::plain("unknown TLS 1.3 cipher suites: " + config.ciphersuites);
    }
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  const std::string cert = config.certDir + "/cert.pem";
  const std::string key = config.certDir + "/key.pem";
  // The chain form lets cert.pem also carry intermediates after the leaf.
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) return Error::plain("cannot load " + cert);
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) return Error::plain("cannot load " + key);
  return Error();
}

}  // namespace

Error runRelay(const RelayConfig& config) {
  raiseOpenFileLimit();
  Relay relay;
  relay.verbose = config.verbose;
  relay.mode = config.mode;
  relay.sourceBytes = config.sourceBytes;
  if (Error err = loadCredentials(relay, config)) return err;

  std::error_code ec;
  // Only forward mode needs a target; it is resolved once here, and the first address serves every
  // tunnel.
  if (config.mode == RelayConfig::Mode::Forward) {
    tcp::resolver resolver(relay.io);
    const auto targets = resolver.resolve(config.targetHost, config.targetPort, ec);
    if (ec || targets.empty()) {
      return Error::plain("cannot resolve target " + config.targetHost + ":" + config.targetPort);
    }
    relay.target = targets.begin()->endpoint();
  }

  tcp::acceptor acceptor(relay.io);
  // Listens on loopback only; port 0 lets the system choose, and the line printed below shows
  // which port it chose.
  const tcp::endpoint listenAt(asio::ip::make_address_v4("127.0.0.1"), config.port);
  acceptor.open(listenAt.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(listenAt, ec);
  // Up to 4096 pending connections are queued, within the system's own limit.
  if (!ec) acceptor.listen(4096, ec);
  if (ec) return Error::plain("cannot listen on 127.0.0.1:" + std::to_string(config.port) + ": " + ec.message());

  asio::signal_set signals(relay.io, SIGINT, SIGTERM);
  // SIGINT or SIGTERM stops the io_context, so run returns and runRelay returns an empty Error.
  signals.async_wait([&](std::error_code, int) { relay.io.stop(); });
  const std::string where = config.mode == RelayConfig::Mode::Echo   ? std::string("are echoed")
                            : config.mode == RelayConfig::Mode::Sink ? std::string("are drained")
                            : config.mode == RelayConfig::Mode::Source
                                ? std::string("get the relay's own bytes")
                                : "go to " + config.targetHost + ":" + config.targetPort;
  std::fprintf(stderr, "dev-relay: listening on 127.0.0.1:%u, tunnels %s\n", acceptor.local_endpoint().port(),
               where.c_str());
  std::fflush(stderr);
  spawn(relay.io.get_executor(), acceptLoop(relay, acceptor));
  // Blocks until the signal handler stops the context.
  relay.io.run();
  return Error();
}

}  // namespace qm::relay
