#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/deadline.hpp"
#include "platform/net/byte_stream.hpp"
#include "platform/websocket/connection.hpp"

namespace qm {

struct DialSettings {
  // The handshake time-out: one budget for the whole dial (name lookup,
  // connect, TLS handshake, the upgrade and a refusal's body), not for any
  // one handshake.
  std::chrono::milliseconds dialBudget{10'000};
};

// Parses urlText (a wss URL), connects over TLS and upgrades, all within the
// settings' budget. The error texts never hold the URL's query or fragment.
Task<std::pair<std::shared_ptr<WsConn>, Error>> dialWebSocket(asio::any_io_executor ex, std::string urlText,
                                                              DialSettings settings);

// The opening handshake over an established stream, on the deadline's loop:
// host is the Host header, target the request target. At the deadline the
// stream's pending operation is cancelled and fails. A refusal's body is
// partly read and dropped, within the same deadline.
Task<std::pair<std::shared_ptr<WsConn>, Error>> upgradeWebSocket(std::unique_ptr<ByteStream> stream,
                                                                 const std::string& host, const std::string& target,
                                                                 Deadline& deadline);

}  // namespace qm
