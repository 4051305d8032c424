#pragma once

#include <asio/ip/tcp.hpp>

namespace qm {

// Nagle off, keep-alive on with 15 s idle time and 15 s between probes.
void setTunnelSocketOptions(asio::ip::tcp::socket& sock);

// The largest accept backlog the system allows.
int maxListenBacklog();

// Set on the listener's socket before it binds: no address reuse. On Windows
// the address is also taken for this socket alone, so that no other process
// can bind it too and take the local application's connections.
void setListenerOptions(asio::ip::tcp::acceptor& acceptor, std::error_code& ec);

}  // namespace qm
