#include "platform/net/listener.hpp"

#include <charconv>

#include "platform/net/socket_error.hpp"
#include "platform/net/socket_options.hpp"

namespace qm {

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
  // Reuse on Linux only: there it passes over TIME_WAIT yet refuses a second live listener; Windows binds plain.
  setListenerOptions(acceptor, ec);
  if (ec) return sysFail("setsockopt");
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
