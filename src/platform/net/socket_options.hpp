#pragma once

#include <asio/ip/tcp.hpp>
#include <system_error>

namespace qm {

// Nagle off, keep-alive on (keep_alive.hpp): every tunnel socket, local or relay.
void setTunnelSocketOptions(asio::ip::tcp::socket& sock);

// The tunnel's options, and unacknowledged data given up after the keep-alive
// bound. Only the relay connection: on loopback nothing is lost, so unsent
// data there means a local application that stopped reading, which it may.
// An option the system refuses is left out, as with keep-alive.
void setRelaySocketOptions(asio::ip::tcp::socket& sock);

// The largest accept backlog the system allows.
int maxListenBacklog();

// Set on the listener's socket before it binds.
void setListenerOptions(asio::ip::tcp::acceptor& acceptor, std::error_code& ec);

}  // namespace qm
