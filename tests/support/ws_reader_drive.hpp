#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qm {

// Drives a FrameReader over arbitrary bytes the way a connection would, for
// fuzzing. data[0] picks compression, the read limit and whether payload is
// read straight into payloadWindow; data[1] seeds how the rest is split into
// reads. Returns the first broken invariant (bounded memory, sane events,
// final events staying final), or an empty string.
std::string driveFrameReader(std::span<const std::uint8_t> data);

}  // namespace qm
