#include "platform/websocket/dial.hpp"

#include <array>

#include "platform/net/dial.hpp"
#include "platform/os/page_buffer.hpp"
#include "platform/tls/tls.hpp"
#include "platform/websocket/error_texts.hpp"
#include "platform/websocket/handshake.hpp"
#include "platform/websocket/http_head.hpp"
#include "platform/websocket/read_policy.hpp"
#include "platform/websocket/url.hpp"

namespace qm {

namespace {

// The response head must fit in the read buffer.
constexpr std::size_t kMaxResponseHead = ws::kReadBufferSize;
constexpr std::size_t kRefusalBodyBytes = 1'024;

// Some of a refusal's body is read and dropped, so the server does not see
// its answer cut off.
Task<void> drainRefusal(ByteStream& stream, const UpgradeCheck& check, std::size_t alreadyRead) {
  // Only a well-formed refusal whose status allows a body has one to drain.
  if (!check.err.is(Error::Condition::BadHandshake) || check.status < 200 || check.status == 204 ||
      check.status == 304) {
    co_return;
  }
  std::size_t want = kRefusalBodyBytes;
  if (check.contentLength) want = static_cast<std::size_t>(std::min<std::uint64_t>(*check.contentLength, want));
  std::size_t got = std::min(alreadyRead, want);
  std::array<std::uint8_t, kRefusalBodyBytes> body{};
  while (got < want) {
    auto [n, err] = co_await stream.readSome(asio::buffer(body.data(), want - got));
    if (err) co_return;
    got += n;
  }
}

}  // namespace

Task<std::pair<std::shared_ptr<WsConn>, Error>> upgradeWebSocket(std::unique_ptr<ByteStream> stream,
                                                                 const std::string& host, const std::string& target,
                                                                 Deadline& deadline) {
  using Result = std::pair<std::shared_ptr<WsConn>, Error>;
  const Deadline::Hook hook = deadline.onExpiry([&stream] {
    if (stream) stream->cancel();
  });

  const std::string key = makeChallengeKey();
  const std::string request = buildUpgradeRequest(host, target, key);
  if (Error err = co_await stream->writeAll(asio::buffer(request))) co_return Result{nullptr, err};

  PageBuffer buf(ws::kReadBufferSize);
  const auto text = [&](std::size_t n) { return std::string_view(reinterpret_cast<const char*>(buf.data()), n); };
  std::size_t have = 0;
  std::size_t headSize = 0;
  while ((headSize = http::findHeadEnd(text(have))) == 0) {
    if (have == kMaxResponseHead) co_return Result{nullptr, ws::badHandshakeError()};
    auto [n, err] = co_await stream->readSome(asio::buffer(buf.data() + have, kMaxResponseHead - have));
    if (err) co_return Result{nullptr, err.isEof() ? Error::plain("unexpected EOF") : err};
    have += n;
  }

  const UpgradeCheck check = checkUpgradeResponse(text(headSize), key);
  if (check.err) {
    co_await drainRefusal(*stream, check, have - headSize);
    co_return Result{nullptr, check.err};
  }
  // Frames the server sent right behind its answer stay buffered for the first read.
  auto conn = openWsConn(deadline.executor(), std::move(stream), std::move(buf), headSize, have, check.compression);
  co_return Result{std::move(conn), Error()};
}

Task<std::pair<std::shared_ptr<WsConn>, Error>> dialWebSocket(asio::any_io_executor ex, std::string urlText,
                                                              DialSettings settings) {
  using Result = std::pair<std::shared_ptr<WsConn>, Error>;
  auto [url, err] = parseUrl(urlText);
  if (err) co_return Result{nullptr, err};
  if (url.scheme != "wss") co_return Result{nullptr, Error::plain("malformed ws or wss URL")};
  // The steps of the dial, each in its own room, all under this one budget.
  Deadline deadline(ex, std::chrono::steady_clock::now() + settings.dialBudget);
  const std::string host = url.hostname();
  const std::string port = url.port().empty() ? "443" : url.port();
  // Resolve (net/dial: one lookup for the overlapping dials of this name).
  auto [addresses, lookupErr] = co_await resolveTcp(host, port, deadline);
  if (lookupErr) co_return Result{nullptr, lookupErr};
  // Connect, with fast fallback between the address families (net/dial).
  auto [tcp, tcpErr] = co_await connectTcp(addresses, deadline);
  if (tcpErr) co_return Result{nullptr, tcpErr};
  // TLS, whose handshake checks the relay's certificate for host (tls/).
  auto [tls, tlsErr] = co_await startTls(std::move(tcp), host, deadline);
  if (tlsErr) co_return Result{nullptr, tlsErr};
  // The WebSocket upgrade (here).
  co_return co_await upgradeWebSocket(std::move(tls), url.host, url.requestTarget(), deadline);
}

}  // namespace qm
