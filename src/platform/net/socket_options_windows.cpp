// The Windows headers depend on their order.
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include <chrono>

#include "platform/net/keep_alive.hpp"
#include "platform/net/socket_options.hpp"

namespace qm {

namespace {

// ws2ipdef.h's value, which mingw's headers lack.
constexpr int kTcpMaxRt = 5;

constexpr DWORD milliseconds(std::chrono::seconds s) {
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(s).count());
}

}  // namespace

void setTunnelSocketOptions(asio::ip::tcp::socket& sock) {
  std::error_code ec;
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  // SIO_KEEPALIVE_VALS switches keep-alive on and sets both times in one call,
  // on every Windows version (the TCP_KEEPIDLE-style options need 10 1709+).
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = milliseconds(kWindowsKeepAlive.idle);
  values.keepaliveinterval = milliseconds(kWindowsKeepAlive.interval);
  DWORD returned = 0;
  if (WSAIoctl(sock.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
               nullptr) != 0) {
    sock.set_option(asio::socket_base::keep_alive(true), ec);
  }
}

void setRelaySocketOptions(asio::ip::tcp::socket& sock) {
  setTunnelSocketOptions(sock);
  // How long the stack retransmits unacknowledged data before it drops the
  // connection, in seconds: keep-alive's bound, whatever the system's own.
  const DWORD seconds = maxRetransmitSeconds(kWindowsKeepAlive);
  setsockopt(sock.native_handle(), IPPROTO_TCP, kTcpMaxRt, reinterpret_cast<const char*>(&seconds), sizeof seconds);
}

// SOMAXCONN asks the provider for its own maximum.
int maxListenBacklog() { return SOMAXCONN; }

// A plain bind: SO_REUSEADDR would let another process bind the port too and
// take the local application's connections, and a plain bind already passes
// over connections in TIME_WAIT.
void setListenerOptions(asio::ip::tcp::acceptor&, std::error_code& ec) { ec.clear(); }

}  // namespace qm
