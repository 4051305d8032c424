#include "platform/net/socket_options.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <chrono>

#include "platform/net/keep_alive.hpp"
#include "support/connected_pair.hpp"

namespace qm {
namespace {

using asio::ip::tcp;

int tcpOption(tcp::socket& sock, int option) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(sock.native_handle(), IPPROTO_TCP, option, &value, &len) != 0) return -1;
  return value;
}

using test::ConnectedPair;

// Both kinds of tunnel socket probe alike; only the relay connection bounds
// unacknowledged data, and by the bound keep-alive gives a silent peer.
TEST(SocketOptions, KeepAliveOnBothAndTheUserTimeoutOnTheRelayConnectionOnly) {
  asio::io_context io;
  ConnectedPair pair(io);
  setTunnelSocketOptions(pair.server);
  setRelaySocketOptions(pair.client);
  for (tcp::socket* sock : {&pair.server, &pair.client}) {
    asio::socket_base::keep_alive keepAlive;
    sock->get_option(keepAlive);
    EXPECT_TRUE(keepAlive.value());
    EXPECT_EQ(tcpOption(*sock, TCP_NODELAY), 1);
    EXPECT_EQ(tcpOption(*sock, TCP_KEEPIDLE), 15);
    EXPECT_EQ(tcpOption(*sock, TCP_KEEPINTVL), 15);
    EXPECT_EQ(tcpOption(*sock, TCP_KEEPCNT), kLinuxKeepAlive.probes);
  }
  EXPECT_EQ(tcpOption(pair.server, TCP_USER_TIMEOUT), 0);
  EXPECT_EQ(tcpOption(pair.client, TCP_USER_TIMEOUT), 150'000);
}

}  // namespace
}  // namespace qm
