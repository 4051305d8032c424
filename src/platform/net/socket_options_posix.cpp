#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>

#include "platform/net/keep_alive.hpp"
#include "platform/net/socket_options.hpp"

namespace qm {

namespace {

void setTcpOption(int fd, int option, int value) { ::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value); }

}  // namespace

void setTunnelSocketOptions(asio::ip::tcp::socket& sock) {
  std::error_code ec;
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  const int fd = sock.native_handle();
  setTcpOption(fd, TCP_KEEPIDLE, static_cast<int>(kLinuxKeepAlive.idle.count()));
  setTcpOption(fd, TCP_KEEPINTVL, static_cast<int>(kLinuxKeepAlive.interval.count()));
  setTcpOption(fd, TCP_KEEPCNT, kLinuxKeepAlive.probes);
}

void setRelaySocketOptions(asio::ip::tcp::socket& sock) {
  setTunnelSocketOptions(sock);
  // Without it, data the peer never acknowledges is retried for about 15
  // minutes (tcp_retries2), and keep-alive never starts while it waits.
  setTcpOption(sock.native_handle(), TCP_USER_TIMEOUT, static_cast<int>(userTimeoutMilliseconds(kLinuxKeepAlive)));
}

int maxListenBacklog() {
  // The kernel silently caps the backlog at this value.
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int n = 0;
  if (in >> n && n > 0) return n;
  return SOMAXCONN;
}

// Lets the bind pass over the last run's connections in TIME_WAIT; Linux still
// refuses it while another socket listens on the address.
void setListenerOptions(asio::ip::tcp::acceptor& acceptor, std::error_code& ec) {
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
}

}  // namespace qm
