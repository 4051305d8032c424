#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace qm {

// 16 fresh random bytes in Base64 (24 characters): the Sec-WebSocket-Key of one handshake.
std::string makeChallengeKey();

// The Sec-WebSocket-Accept value a server must answer key with (RFC 6455 section 4.2.2).
std::string computeAcceptKey(std::string_view key);

// The whole upgrade request, ending in the empty line; target is the path and
// query, sent verbatim.
std::string buildUpgradeRequest(std::string_view host, std::string_view target, std::string_view key);

struct UpgradeCheck {
  Error err;                 // empty when the server accepted the upgrade
  int status = 0;            // the response's status; 0 when the head is malformed
  bool compression = false;  // permessage-deflate without context takeover, both ways
  // How the body of a refused response is framed, so that the caller can drain part of it.
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
};

// Judges the response head (as measured by http::findHeadEnd) to the request sent with key.
// Fails with "websocket: bad handshake" unless the status is 101, the head is
// well formed, Upgrade names websocket, Connection names upgrade and
// Sec-WebSocket-Accept matches key; then with "websocket: invalid compression
// negotiation" when permessage-deflate is selected without both
// server_no_context_takeover and client_no_context_takeover.
UpgradeCheck checkUpgradeResponse(std::string_view head, std::string_view key);

}  // namespace qm
