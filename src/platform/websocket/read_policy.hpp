#pragma once

#include <cstddef>

// How a connection receives, in one place: where inbound bytes land, and so
// how much memory a connection holds. An idle connection holds its read
// buffer's untouched pages and nothing else.
namespace qm::ws {

// The connection's read buffer. The server's response head must fit in it.
inline constexpr std::size_t kReadBufferSize = 65'536;
// Frames are read through the read buffer's first TLS record's worth, so its
// pages past that are touched only by a large response head.
inline constexpr std::size_t kFrameReadSize = 16'384;
// A data frame whose rest is at least this large is read straight into the
// message being received instead of through the read buffer.
inline constexpr std::size_t kDirectReadMin = 16'384;
// The room a message offers such a direct read before it grows: one full
// read of the transport.
inline constexpr std::size_t kMinPayloadWindow = 65'536;
// A message buffer grows at most this far ahead of the bytes received, so a
// header that merely declares a huge length cannot make it hold much.
inline constexpr std::size_t kTrustedChunk = std::size_t{1} << 20;
// A message buffer up to this size is kept for the next message; a larger
// one is released once its message has been handed out.
inline constexpr std::size_t kRetainedCapacity = 65'536;

}  // namespace qm::ws
