#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/message_size.hpp"
#include "platform/net/tcp_conn.hpp"
#include "platform/websocket/dial.hpp"

namespace qm {

// Inbound messages from the relay larger than this end the tunnel.
constexpr std::uint64_t kInboundMessageLimit = 11'010'048;
// Each local read becomes one binary message of at most this many bytes.
constexpr std::size_t kUpstreamBufferSize = kMaxMessagePayload;

// Opens the relay connection of one tunnel: dialWebSocket, unless a test stands in.
using RelayDialer = std::function<Task<std::pair<std::shared_ptr<WsConn>, Error>>(
    asio::any_io_executor ex, std::string url, DialSettings settings)>;

struct TunnelSettings {
  std::string_view endpoint;  // the relay's wss endpoint, without query; outlives every tunnel
  DialSettings dial;
  RelayDialer dialer;  // empty: dialWebSocket
};

// The endpoint with its query set to "token=<token>", the token unencoded.
std::string buildRelayUrl(std::string_view endpoint, std::string_view token);

// Runs one tunnel for an accepted local connection: dials the relay, relays
// bytes both ways until either side ends, then closes both connections.
// Logs every event of the tunnel.
Task<void> handleConnection(std::unique_ptr<TcpConn> tcpConn, std::string token, TunnelSettings settings);

}  // namespace qm
