#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/stream.hpp"

namespace qm {

// "ip:port" ("[ip]:port" for IPv6).
std::string endpointText(const asio::ip::tcp::endpoint& ep);

// The cause text of a failed socket operation, in the system's own words;
// closed-socket aborts read "use of closed network connection".
Error socketCause(const std::error_code& ec, bool closed);

// The system's own words for a failed call, as UTF-8 on one line.
std::string systemErrorText(const std::error_code& ec);

// Nagle off, keep-alive on with 15 s idle time and 15 s between probes.
void setTunnelSocketOptions(asio::ip::tcp::socket& sock);

// A connected TCP socket. Errors are network records ("read tcp a->b: cause").
class TcpConn final : public ByteStream {
 public:
  explicit TcpConn(asio::ip::tcp::socket sock);

  // The remote address, taken when the connection was made.
  const std::string& remoteText() const { return remote_; }
  asio::ip::tcp::socket& socket() { return sock_; }

  Task<ReadResult> readSome(asio::mutable_buffer buf) override;
  Task<Error> writeAll(asio::const_buffer buf) override;
  void cancel() override;
  void close() override;

 private:
  Error netError(const char* op, const std::error_code& ec) const;

  asio::ip::tcp::socket sock_;
  std::string local_, remote_;
  bool closed_ = false;
};

// A listening TCP socket on one address.
class Listener {
 public:
  // address is "host:port" with a signed decimal port; a port outside
  // 0..65535 fails with "invalid port". No address reuse option is set.
  static std::pair<std::unique_ptr<Listener>, Error> listen(asio::io_context& io, std::string_view address);

  // Completes with the next connection, whose socket belongs to loop;
  // connections reset before they could be accepted are skipped. After
  // close() it fails with the closed-listener error.
  Task<std::pair<std::unique_ptr<TcpConn>, Error>> accept(asio::io_context& loop);

  // Idempotent; a pending accept then fails.
  void close();

  // The port listened on: the system's choice when 0 was asked for.
  std::uint16_t port() const;

 private:
  Listener(asio::ip::tcp::acceptor acceptor, std::string address);
  asio::ip::tcp::acceptor acceptor_;
  std::string address_;
  bool closed_ = false;
};

// The largest accept backlog the system allows.
int maxListenBacklog();

}  // namespace qm
