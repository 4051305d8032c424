#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/net/tcp_conn.hpp"

namespace qm {

// A listening TCP socket on one address.
class Listener {
 public:
  // address is "host:port" with a signed decimal port; a port outside
  // 0..65535 fails with "invalid port". A second live listener on the
  // address is refused on both systems; on Linux a bind passes over the
  // TIME_WAIT connections of an earlier run.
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

}  // namespace qm
