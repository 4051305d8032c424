#include "platform/net/dial.hpp"

#include <asio/post.hpp>
#include <charconv>
#include <optional>

#include "platform/net/connect_fallback.hpp"
#include "platform/net/shared_lookup.hpp"
#include "platform/net/socket_error.hpp"
#include "platform/net/socket_options.hpp"

namespace qm {

namespace {

using asio::ip::tcp;

bool validPort(const std::string& port) {
  unsigned value = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  return err == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

Error dialError(std::string remote, Error cause) { return Error::net("dial", "tcp", "", std::move(remote), cause); }

// One socket per address; the rivals of the winner close with this object.
class SocketAttempts final : public ConnectAttempts {
 public:
  SocketAttempts(const asio::any_io_executor& ex, const std::vector<tcp::endpoint>& addresses)
      : ex_(ex), addresses_(addresses), sockets_(addresses.size()) {}

  void start(std::size_t address, std::function<void(std::error_code)> done) override {
    auto& sock = sockets_[address].emplace(ex_);
    std::error_code ec;
    sock.open(addresses_[address].protocol(), ec);
    if (ec) {
      asio::post(ex_, [done = std::move(done), ec] { done(ec); });
      return;
    }
    sock.async_connect(addresses_[address], [done = std::move(done)](const std::error_code& ec) { done(ec); });
  }

  void cancel(std::size_t address) override {
    std::error_code ignored;
    if (sockets_[address]) sockets_[address]->cancel(ignored);
  }

  tcp::socket take(std::size_t address) { return std::move(*sockets_[address]); }

 private:
  asio::any_io_executor ex_;
  const std::vector<tcp::endpoint>& addresses_;
  std::vector<std::optional<tcp::socket>> sockets_;
};

}  // namespace

Error dialTimeoutError(const std::string& remote) { return dialError(remote, timeoutCause()); }

Task<std::pair<std::vector<tcp::endpoint>, Error>> resolveTcp(const std::string& host, const std::string& port,
                                                              Deadline& deadline) {
  using Result = std::pair<std::vector<tcp::endpoint>, Error>;
  auto fail = [](Error err) { return Result(std::vector<tcp::endpoint>(), std::move(err)); };
  if (!validPort(port)) co_return fail(dialError("", Error::plain("address " + port + ": invalid port")));

  const auto lookupError = [&host](Error cause) { return dialError("", Error::wrap("lookup " + host, cause)); };
  // A lookup blocked in the system resolver cannot be interrupted; its late answer is dropped.
  auto answer = co_await SharedLookup::system().lookup(host, port, deadline);
  if (!answer) co_return fail(lookupError(timeoutCause()));
  if (answer->ec) co_return fail(lookupError(Error::plain(systemErrorText(answer->ec))));
  if (answer->addresses.empty()) co_return fail(lookupError(Error::plain("no such host")));
  std::vector<tcp::endpoint> addresses = std::move(answer->addresses);
  co_return Result{std::move(addresses), Error()};
}

Task<std::pair<std::unique_ptr<TcpConn>, Error>> connectTcp(const std::vector<tcp::endpoint>& addresses,
                                                            Deadline& deadline) {
  using Result = std::pair<std::unique_ptr<TcpConn>, Error>;
  std::vector<bool> isV6;
  for (const auto& ep : addresses) isV6.push_back(ep.address().is_v6());
  SocketAttempts attempts(deadline.executor(), addresses);
  const FallbackOutcome outcome = co_await connectWithFallback(isV6, deadline, attempts);
  if (outcome.winner) {
    tcp::socket sock = attempts.take(*outcome.winner);
    setRelaySocketOptions(sock);
    co_return Result{std::make_unique<TcpConn>(std::move(sock)), Error()};
  }
  const std::string remote = endpointText(addresses[outcome.reported]);
  if (outcome.timedOut) co_return Result{nullptr, dialError(remote, timeoutCause())};
  co_return Result{nullptr, dialError(remote, socketCause(outcome.ec, false))};
}

Task<std::pair<std::unique_ptr<TcpConn>, Error>> dialTcp(const std::string& host, const std::string& port,
                                                         Deadline& deadline) {
  auto [addresses, err] = co_await resolveTcp(host, port, deadline);
  if (err) co_return std::pair<std::unique_ptr<TcpConn>, Error>{nullptr, err};
  co_return co_await connectTcp(addresses, deadline);
}

}  // namespace qm
