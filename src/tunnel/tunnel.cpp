#include "tunnel/tunnel.hpp"

#include <asio/experimental/channel.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <string>

#include "platform/base/log.hpp"
#include "platform/base/scope_exit.hpp"
#include "platform/websocket/send_buffer.hpp"
#include "platform/websocket/url.hpp"
#include "tunnel/tunnel_log.hpp"

namespace qm {

namespace {

using ReportChannel = asio::experimental::channel<void(std::error_code, Error)>;

// Shared by the handler and both pumps: a pump may still be finishing after
// the handler has returned, so nothing here may live on the handler's frame.
struct Tunnel {
  Tunnel(std::unique_ptr<TcpConn> conn, const asio::any_io_executor& ex) : tcpConn(std::move(conn)), errCh(ex, 2) {}

  std::unique_ptr<TcpConn> tcpConn;
  std::shared_ptr<WsConn> wsConn;
  ReportChannel errCh;  // one slot per pump, so reporting never blocks

  void report(Error err) { errCh.try_send(std::error_code(), std::move(err)); }
  void report(std::string_view prefix, Error err) { report(Error::wrap(std::string(prefix), std::move(err))); }
};

bool isNormalClose(const Error& err) { return err.isClose() && (err.closeCode() == 1000 || err.closeCode() == 1001); }

// What escaped a step, as the error that stopped its pump.
Error escapedError(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error::plain(ex.what());
  } catch (...) {
    return Error::plain("unknown exception");
  }
}

// Local to relay: each read leaves as one binary message, framed where it lies.
// Whatever a step throws is reported under its prefix, so the report the
// handler waits for comes on every way out.
Task<void> upstream(std::shared_ptr<Tunnel> t) {
  std::string_view step = kTcpReadPrefix;
  try {
    SendBuffer buf(kUpstreamBufferSize);
    for (;;) {
      step = kTcpReadPrefix;
      auto [n, err] = co_await t->tcpConn->readSome(asio::buffer(buf.payload().data(), buf.capacity()));
      if (err) {
        if (err.isEof()) {
          t->report(Error());
        } else {
          t->report(kTcpReadPrefix, err);
        }
        co_return;
      }
      step = kWsWritePrefix;
      if (Error werr = co_await t->wsConn->writeBinary(buf, n)) {
        t->report(kWsWritePrefix, werr);
        co_return;
      }
    }
  } catch (...) {
    t->report(step, escapedError(std::current_exception()));
  }
}

// Relay to local: each whole message is written as raw bytes, whatever its type.
Task<void> downstream(std::shared_ptr<Tunnel> t) {
  std::string_view step = kWsReadPrefix;
  try {
    for (;;) {
      step = kWsReadPrefix;
      auto [msg, err] = co_await t->wsConn->readMessage();
      if (err) {
        if (isNormalClose(err)) {
          t->report(Error());
        } else {
          t->report(kWsReadPrefix, err);
        }
        co_return;
      }
      step = kTcpWritePrefix;
      if (Error werr = co_await t->tcpConn->writeAll(asio::buffer(msg.payload.data(), msg.payload.size()))) {
        t->report(kTcpWritePrefix, werr);
        co_return;
      }
    }
  } catch (...) {
    t->report(step, escapedError(std::current_exception()));
  }
}

}  // namespace

std::string buildRelayUrl(std::string_view endpoint, std::string_view token) {
  // The endpoint is a constant of the build and always parses.
  const auto [url, err] = parseUrl(endpoint);
  return url.textWithoutQuery() + "?token=" + std::string(token);
}

Task<void> handleConnection(std::unique_ptr<TcpConn> tcpConn, std::string token, TunnelSettings settings) {
  const auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<Tunnel>(std::move(tcpConn), ex);
  const std::string label = t->tcpConn->remoteText();
  logLine(localAcceptedLine(label));
  ScopeExit cleanupA([&] {
    t->tcpConn->close();
    logLine(localClosedLine(label));
  });

  const RelayDialer dial = settings.dialer ? settings.dialer : RelayDialer(dialWebSocket);
  auto [wsConn, dialErr] = co_await dial(ex, buildRelayUrl(settings.endpoint, token), settings.dial);
  if (dialErr) {
    logLine(dialFailedLine(label, dialErr));
    co_return;
  }
  t->wsConn = std::move(wsConn);
  ScopeExit cleanupB([&] { t->wsConn->close(); });
  logLine(establishedLine(label));
  t->wsConn->setReadLimit(kInboundMessageLimit);

  spawn(ex, upstream(t));
  spawn(ex, downstream(t));
  auto [ec, report] = co_await t->errCh.async_receive(kAsTuple);
  if (report) logLine(tunnelFailedLine(label, report));
}

}  // namespace qm
