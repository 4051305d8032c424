#include "tunnel/tunnel.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/log.hpp"
#include "platform/page_buffer.hpp"
#include "platform/task.hpp"
#include "platform/url.hpp"

namespace qm {

namespace {

using ReportChannel = asio::experimental::channel<void(std::error_code, Error)>;

// Shared by the handler and both pumps: a pump may still be finishing after
// the handler has returned, so nothing here may live on the handler's frame.
struct Tunnel {
  Tunnel(std::unique_ptr<TcpConn> conn, const asio::any_io_executor& ex)
      : tcpConn(std::move(conn)), errCh(ex, 2) {}

  std::unique_ptr<TcpConn> tcpConn;
  std::shared_ptr<WsConn> wsConn;
  ReportChannel errCh;  // one slot per pump, so reporting never blocks

  void report(Error err) { errCh.try_send(std::error_code(), std::move(err)); }
};

bool isNormalClose(const Error& err) { return err.isClose() && (err.closeCode() == 1000 || err.closeCode() == 1001); }

// Local to relay: each read leaves as one binary message.
Task<void> upstream(std::shared_ptr<Tunnel> t) {
  // Fresh pages, touched only as data arrives; the room in front takes the
  // frame header, so each read leaves as it lies, in one write.
  PageBuffer buf(WsConn::kFrameHeadroom + kUpstreamBufferSize);
  std::uint8_t* const payload = buf.data() + WsConn::kFrameHeadroom;
  for (;;) {
    auto [n, err] = co_await t->tcpConn->readSome(asio::buffer(payload, kUpstreamBufferSize));
    if (err) {
      t->report(err.isEof() ? Error() : Error::wrap("TCP读取错误", err));
      co_return;
    }
    if (Error werr = co_await t->wsConn->writeBinaryFramed({buf.data(), WsConn::kFrameHeadroom + n})) {
      t->report(Error::wrap("WS写入错误", werr));
      co_return;
    }
  }
}

// Relay to local: each whole message is written as raw bytes, whatever its type.
Task<void> downstream(std::shared_ptr<Tunnel> t) {
  for (;;) {
    auto [msg, err] = co_await t->wsConn->readMessage();
    if (err) {
      t->report(isNormalClose(err) ? Error() : Error::wrap("WS读取错误", err));
      co_return;
    }
    if (Error werr = co_await t->tcpConn->writeAll(asio::buffer(msg.payload.data(), msg.payload.size()))) {
      t->report(Error::wrap("TCP写入错误", werr));
      co_return;
    }
  }
}

}  // namespace

std::string buildRelayUrl(std::string_view endpoint, std::string_view token) {
  // The endpoint is a constant of the build and always parses.
  const auto [url, err] = parseUrl(endpoint);
  return url.textWithoutQuery() + "?token=" + std::string(token);
}

Task<void> runTunnel(std::unique_ptr<TcpConn> tcpConn, std::string token, TunnelSettings settings) {
  const auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<Tunnel>(std::move(tcpConn), ex);
  const std::string label = t->tcpConn->remoteText();
  logLine("收到本地连接: " + label);
  ScopeExit cleanupA([&] {
    t->tcpConn->close();
    logLine("本地连接已关闭: " + label);
  });

  auto [wsConn, dialErr] = co_await dialWebSocket(ex, buildRelayUrl(settings.endpoint, token), settings.dial);
  if (dialErr) {
    logLine("隧道连接失败 [" + label + "]: " + dialErr.message());
    co_return;
  }
  t->wsConn = std::move(wsConn);
  ScopeExit cleanupB([&] { t->wsConn->close(); });
  logLine("隧道已建立 [" + label + "]");
  t->wsConn->setReadLimit(kInboundMessageLimit);

  spawn(ex, upstream(t));
  spawn(ex, downstream(t));
  auto [ec, report] = co_await t->errCh.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (report) logLine("隧道异常 [" + label + "]: " + report.message());
}

}  // namespace qm
