#pragma once

#include <asio/ip/tcp.hpp>

namespace qm {

// Nagle off, keep-alive on with 15 s idle time and 15 s between probes.
void setTunnelSocketOptions(asio::ip::tcp::socket& sock);

// The largest accept backlog the system allows.
int maxListenBacklog();

}  // namespace qm
