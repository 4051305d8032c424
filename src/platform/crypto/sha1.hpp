#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qm {

// The SHA-1 digest of data, from the system's crypto library. Aborts the
// process if that library fails: a wrong digest must never be used.
std::array<std::uint8_t, 20> sha1(std::string_view data);

}  // namespace qm
