#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// Fills out from the system's cryptographic random source. Aborts the process
// if the source fails: a predictable key or mask is never acceptable.
void randomBytes(std::span<std::uint8_t> out);

std::array<std::uint8_t, 20> sha1(std::string_view data);

// Standard Base64 with padding.
std::string base64Encode(std::span<const std::uint8_t> data);

}  // namespace qm
