#pragma once

#include <string>
#include <string_view>

namespace qm::peer {

// The Sec-WebSocket-Accept value that answers key (RFC 6455, section 4.2.2):
// Base64 of the SHA-1 of key and the protocol's GUID.
std::string acceptValue(std::string_view key);

}  // namespace qm::peer
