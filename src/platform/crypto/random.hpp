#pragma once

#include <cstdint>
#include <span>

namespace qm {

// Fills out from the system's cryptographic random source. Aborts the process
// if the source fails: a predictable key or mask is never acceptable.
void randomBytes(std::span<std::uint8_t> out);

}  // namespace qm
