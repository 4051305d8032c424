#include "platform/net.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>

#include "platform/loop_turns.hpp"

namespace qm {

namespace {
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

Error socketCause(const std::error_code& ec, bool closed) {
  if (ec == asio::error::eof) return Error::eof();
  if (closed || ec == asio::error::bad_descriptor) return Error::plain("use of closed network connection");
  if (ec == asio::error::operation_aborted) return Error::plain("i/o timeout");
  return Error::plain(systemErrorText(ec));
}

TcpConn::TcpConn(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {
  std::error_code ec;
  // Writes are tried in place first and must never block the loop.
  sock_.non_blocking(true, ec);
  if (auto ep = sock_.local_endpoint(ec); !ec) local_ = endpointText(ep);
  if (auto ep = sock_.remote_endpoint(ec); !ec) remote_ = endpointText(ep);
}

Error TcpConn::netError(const char* op, const std::error_code& ec) const {
  Error cause = socketCause(ec, closed_);
  if (cause.isEof()) return cause;
  return Error::net(op, "tcp", local_, remote_, std::move(cause));
}

Task<ReadResult> TcpConn::readSome(asio::mutable_buffer buf) {
  if (closed_) co_return ReadResult{0, netError("read", asio::error::bad_descriptor)};
  auto [ec, n] = co_await sock_.async_read_some(buf, kAsTuple);
  loopTurned();
  if (ec) co_return ReadResult{0, netError("read", ec)};
  co_return ReadResult{n, {}};
}

Task<Error> TcpConn::writeAll(asio::const_buffer buf) {
  if (closed_) co_return netError("write", asio::error::bad_descriptor);
  // Most writes fit the send buffer at once. Done in place they spare the
  // loop a turn, and with it a poll of the system's readiness queue.
  if (takeStepInPlace()) {
    std::error_code ec;
    const std::size_t n = sock_.write_some(buf, ec);
    if (!ec && n == buf.size()) co_return Error();
    if (ec && ec != asio::error::would_block) co_return netError("write", ec);
    buf += n;
  }
  auto [ec, n] = co_await asio::async_write(sock_, buf, kAsTuple);
  loopTurned();
  if (ec) co_return netError("write", ec);
  co_return Error();
}

void TcpConn::cancel() {
  std::error_code ec;
  sock_.cancel(ec);
}

void TcpConn::close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ec;
  sock_.close(ec);
}

Listener::Listener(asio::ip::tcp::acceptor acceptor, std::string address)
    : acceptor_(std::move(acceptor)), address_(std::move(address)) {}

std::pair<std::unique_ptr<Listener>, Error> Listener::listen(asio::io_context& io, std::string_view address) {
  auto fail = [&](std::string cause) {
    return std::pair<std::unique_ptr<Listener>, Error>{
        nullptr, Error::net("listen", "tcp", std::string(address), "", Error::plain(std::move(cause)))};
  };
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  const std::string_view host = address.substr(0, colon);
  const std::string_view portText = address.substr(colon + 1);
  long long port = -1;
  const auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    return fail("invalid port");
  }
  std::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return fail("no such host");
  const asio::ip::tcp::endpoint ep(ip, static_cast<unsigned short>(port));

  asio::ip::tcp::acceptor acceptor(io);
  auto sysFail = [&](const char* call) { return fail(std::string(call) + ": " + systemErrorText(ec)); };
  acceptor.open(ep.protocol(), ec);
  if (ec) return sysFail("socket");
  acceptor.bind(ep, ec);
  if (ec) return sysFail("bind");
  acceptor.listen(maxListenBacklog(), ec);
  if (ec) return sysFail("listen");
  return {std::unique_ptr<Listener>(new Listener(std::move(acceptor), std::string(address))), Error()};
}

Task<std::pair<std::unique_ptr<TcpConn>, Error>> Listener::accept(asio::io_context& loop) {
  for (;;) {
    auto [ec, accepted] = co_await acceptor_.async_accept(loop, kAsTuple);
    if (!ec) {
      asio::ip::tcp::socket sock(std::move(accepted));
      setTunnelSocketOptions(sock);
      co_return std::pair{std::make_unique<TcpConn>(std::move(sock)), Error()};
    }
    // A peer that gave up while still queued is nobody's business but its own.
    if (ec == asio::error::connection_aborted && !closed_) continue;
    co_return std::pair{std::unique_ptr<TcpConn>(),
                        Error::net("accept", "tcp", address_, "", socketCause(ec, closed_))};
  }
}

std::uint16_t Listener::port() const {
  std::error_code ec;
  const auto ep = acceptor_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Listener::close() {
  closed_ = true;
  std::error_code ec;
  acceptor_.close(ec);
}

}  // namespace qm
