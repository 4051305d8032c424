#include "platform/net/dial.hpp"

#include <asio/ip/tcp.hpp>
#include <charconv>

#include "platform/net/socket_error.hpp"
#include "platform/net/socket_options.hpp"

namespace qm {

namespace {

bool validPort(const std::string& port) {
  unsigned value = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  return err == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

Error dialError(std::string remote, Error cause) { return Error::net("dial", "tcp", "", std::move(remote), cause); }

}  // namespace

Error dialTimeoutError(const std::string& remote) { return dialError(remote, timeoutCause()); }

Task<std::pair<std::unique_ptr<TcpConn>, Error>> dialTcp(const std::string& host, const std::string& port,
                                                         Deadline& deadline) {
  using Result = std::pair<std::unique_ptr<TcpConn>, Error>;
  auto fail = [](Error err) { return Result{nullptr, std::move(err)}; };
  if (!validPort(port)) co_return fail(dialError("", Error::plain("address " + port + ": invalid port")));

  const asio::any_io_executor& ex = deadline.executor();
  asio::ip::tcp::resolver resolver(ex);
  using Resolved = std::pair<std::error_code, asio::ip::tcp::resolver::results_type>;
  auto resolved = co_await deadline.race<Resolved>([&](auto handler) {
    resolver.async_resolve(host, port, asio::ip::resolver_base::numeric_service, std::move(handler));
  });
  const auto lookupError = [&host](Error cause) { return dialError("", Error::wrap("lookup " + host, cause)); };
  // A lookup blocked in the system resolver cannot be interrupted; its late answer is dropped.
  if (!resolved) {
    resolver.cancel();
    co_return fail(lookupError(timeoutCause()));
  }
  if (resolved->first) co_return fail(lookupError(Error::plain(systemErrorText(resolved->first))));
  if (resolved->second.empty()) co_return fail(lookupError(Error::plain("no such host")));

  Error firstError;
  for (const auto& entry : resolved->second) {
    const auto ep = entry.endpoint();
    asio::ip::tcp::socket sock(ex);
    std::error_code ec;
    sock.open(ep.protocol(), ec);
    if (!ec) {
      const Deadline::Hook hook = deadline.onExpiry([&sock] {
        std::error_code ignored;
        sock.cancel(ignored);
      });
      std::tie(ec) = co_await sock.async_connect(ep, kAsTuple);
      if (deadline.expired()) co_return fail(dialError(endpointText(ep), timeoutCause()));
    }
    if (!ec) {
      setTunnelSocketOptions(sock);
      co_return Result{std::make_unique<TcpConn>(std::move(sock)), Error()};
    }
    if (!firstError) firstError = dialError(endpointText(ep), socketCause(ec, false));
  }
  co_return fail(firstError);
}

}  // namespace qm
