#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>

#include "platform/net/socket_options.hpp"

namespace qm {

void setTunnelSocketOptions(asio::ip::tcp::socket& sock) {
  std::error_code ec;
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  const int seconds = 15;
  const int fd = sock.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

int maxListenBacklog() {
  // The kernel silently caps the backlog at this value.
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int n = 0;
  if (in >> n && n > 0) return n;
  return SOMAXCONN;
}

}  // namespace qm
