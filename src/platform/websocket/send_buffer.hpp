#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/os/page_buffer.hpp"
#include "platform/websocket/frame.hpp"

namespace qm {

// A buffer for outgoing messages with room in front of the payload for the
// largest frame header, so that a message can be framed and masked where it
// lies and leave in one write. Its pages come fresh from the system and cost
// memory only once written.
class SendBuffer {
 public:
  static constexpr std::size_t kHeadroom = kMaxFrameHeader;

  explicit SendBuffer(std::size_t capacity) : pages_(kHeadroom + capacity), capacity_(capacity) {}

  // Where the caller puts the next message.
  std::span<std::uint8_t> payload() const { return {pages_.data() + kHeadroom, capacity_}; }
  std::size_t capacity() const { return capacity_; }
  // The room in front of the payload, then its first n bytes.
  std::span<std::uint8_t> frame(std::size_t n) const { return {pages_.data(), kHeadroom + n}; }

 private:
  PageBuffer pages_;
  std::size_t capacity_;
};

}  // namespace qm
