// The Windows headers depend on their order.
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include "platform/net/socket_options.hpp"

namespace qm {

void setTunnelSocketOptions(asio::ip::tcp::socket& sock) {
  std::error_code ec;
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  // SIO_KEEPALIVE_VALS switches keep-alive on and sets both times in one call,
  // on every Windows version (the TCP_KEEPIDLE-style options need 10 1709+).
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = 15'000;      // ms of idle time before the first probe
  values.keepaliveinterval = 15'000;  // ms between probes
  DWORD returned = 0;
  if (WSAIoctl(sock.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
               nullptr) != 0) {
    sock.set_option(asio::socket_base::keep_alive(true), ec);
  }
}

// SOMAXCONN asks the provider for its own maximum.
int maxListenBacklog() { return SOMAXCONN; }

}  // namespace qm
