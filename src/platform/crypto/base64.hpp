#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qm {

// Standard Base64 (RFC 4648 section 4) with padding.
std::string base64Encode(std::span<const std::uint8_t> data);

}  // namespace qm
