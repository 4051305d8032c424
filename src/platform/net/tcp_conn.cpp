#include "platform/net/tcp_conn.hpp"

#include <asio/write.hpp>

#include "platform/net/completions_per_turn.hpp"
#include "platform/net/socket_error.hpp"

namespace qm {

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

TcpConn::TcpConn(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {
  std::error_code ec;
  // Writes are tried in place first and must never block the loop.
  sock_.non_blocking(true, ec);
  if (auto ep = sock_.local_endpoint(ec); !ec) local_ = endpointText(ep);
  if (auto ep = sock_.remote_endpoint(ec); !ec) {
    remote_ = endpointText(ep);
    remotePort_ = ep.port();
  }
}

Error TcpConn::failure(std::string_view op, const std::error_code& ec, bool closed) const {
  return socketError(op, local_, remote_, ec, closed || closed_);
}

Error TcpConn::failure(std::string_view op, Error cause) const {
  return Error::net(std::string(op), "tcp", local_, remote_, std::move(cause));
}

Task<ReadResult> TcpConn::readSome(asio::mutable_buffer buf) {
  if (closed_) co_return ReadResult{0, failure("read", closedCause())};
  if (cancelled_) co_return ReadResult{0, failure("read", timeoutCause())};
  // A busy peer has the next bytes waiting: taken in place they spare the
  // loop a turn, as a write that fits the send buffer does.
  if (takeStepInPlace()) {
    std::error_code ec;
    const std::size_t n = sock_.read_some(buf, ec);
    if (!ec) co_return ReadResult{n, {}};
    if (ec != asio::error::would_block) co_return ReadResult{0, failure("read", ec)};
  }
  auto [ec, n] = co_await sock_.async_read_some(buf, kAsTuple);
  loopTurned();
  if (ec) co_return ReadResult{0, failure("read", ec)};
  co_return ReadResult{n, {}};
}

Task<Error> TcpConn::writeAll(asio::const_buffer buf) {
  if (closed_) co_return failure("write", closedCause());
  if (cancelled_) co_return failure("write", timeoutCause());
  // Most writes fit the send buffer at once. Done in place they spare the
  // loop a turn, and with it a poll of the system's readiness queue.
  if (takeStepInPlace()) {
    std::error_code ec;
    const std::size_t n = sock_.write_some(buf, ec);
    if (!ec && n == buf.size()) co_return Error();
    if (ec && ec != asio::error::would_block) co_return failure("write", ec);
    buf += n;
  }
  auto [ec, n] = co_await asio::async_write(sock_, buf, kAsTuple);
  loopTurned();
  if (ec) co_return failure("write", ec);
  co_return Error();
}

void TcpConn::cancel() {
  cancelled_ = true;
  std::error_code ec;
  sock_.cancel(ec);
}

void TcpConn::close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ec;
  sock_.close(ec);
}

}  // namespace qm
