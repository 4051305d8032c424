#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace qm::test {

// A listening socket on an ephemeral loopback port, without the address reuse
// that asio's acceptor constructor would set.
inline asio::ip::tcp::acceptor plainAcceptor(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(asio::ip::tcp::v4());
  acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen();
  return acceptor;
}

// Both ends of a loopback TCP connection, as plain sockets.
struct ConnectedPair {
  explicit ConnectedPair(asio::io_context& io) : client(io), server(io) {
    asio::ip::tcp::acceptor acceptor = plainAcceptor(io);
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }
  asio::ip::tcp::socket client, server;
};

}  // namespace qm::test
