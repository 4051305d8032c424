#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/net.hpp"
#include "platform/websocket.hpp"

namespace qm {

// Inbound messages from the relay larger than this end the tunnel.
constexpr std::uint64_t kInboundMessageLimit = 11'010'048;
// Each local read becomes one binary message of at most this many bytes.
constexpr std::size_t kUpstreamBufferSize = 65'536;

struct TunnelSettings {
  std::string_view endpoint;  // the relay's wss endpoint, without query
  DialSettings dial;
};

// The endpoint with its query set to "token=<token>", the token unencoded.
std::string buildRelayUrl(std::string_view endpoint, std::string_view token);

// Runs one tunnel for an accepted local connection until either side ends,
// then closes both connections. Logs every event of the tunnel.
Task<void> handleConnection(std::unique_ptr<TcpConn> tcpConn, std::string token);

// handleConnection with the relay endpoint and dial settings given.
Task<void> runTunnel(std::unique_ptr<TcpConn> tcpConn, std::string token, TunnelSettings settings);

}  // namespace qm
