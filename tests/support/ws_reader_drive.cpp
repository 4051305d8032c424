#include "support/ws_reader_drive.hpp"

#include <algorithm>
#include <cstring>

#include "platform/websocket/frame_reader.hpp"

namespace qm {

std::string driveFrameReader(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return {};
  const std::uint8_t config = data[0];
  std::uint32_t seed = data[1] | 1u;
  data = data.subspan(2);

  constexpr std::uint64_t kLimits[] = {0, 1, 125, 11'010'048};
  const std::uint64_t limit = kLimits[(config >> 2) & 3];
  const bool useWindow = (config & 2) != 0;
  FrameReader reader;
  reader.setCompression((config & 1) != 0);
  reader.setReadLimit(limit);

  auto nextChunk = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return std::size_t{1} + ((seed >> 16) % 97);
  };
  auto check = [&](const ReadEvent& ev) -> std::string {
    switch (ev.kind) {
      case ReadEventKind::Message:
        if (ev.opcode != kOpText && ev.opcode != kOpBinary) return "message with opcode " + std::to_string(ev.opcode);
        if (limit > 0 && ev.payload.size() > limit) return "message above the limit";
        break;
      case ReadEventKind::Ping:
      case ReadEventKind::Pong:
        if (ev.payload.size() > kMaxControlPayload) return "control payload above 125 bytes";
        break;
      case ReadEventKind::Close:
        if (ev.closeCode < 1000 || ev.closeCode > 4999) return "close code " + std::to_string(ev.closeCode);
        if (ev.closeReason.size() > kMaxControlPayload - 2) return "close reason too long";
        break;
      case ReadEventKind::Fault:
        if (ev.fault.empty()) return "fault without text";
        break;
      default: break;
    }
    return {};
  };
  auto isFinal = [](ReadEventKind k) {
    return k == ReadEventKind::Close || k == ReadEventKind::Fault || k == ReadEventKind::LimitExceeded;
  };

  std::size_t fed = 0;
  while (fed < data.size()) {
    const std::size_t chunk = std::min(nextChunk(), data.size() - fed);
    ReadEvent ev;
    if (const auto window = reader.payloadWindow(); useWindow && !window.empty()) {
      const std::size_t n = std::min(chunk, window.size());
      std::memcpy(window.data(), data.data() + fed, n);
      fed += n;
      ev = reader.commit(n);
    } else {
      const FeedResult r = reader.feed(data.subspan(fed, chunk));
      if (r.consumed > chunk) return "consumed more than given";
      if (r.event.kind == ReadEventKind::None && r.consumed != chunk) return "stopped without an event";
      if (r.event.kind != ReadEventKind::None && r.consumed == 0 && !isFinal(r.event.kind)) {
        return "event without progress";
      }
      fed += r.consumed;
      ev = r.event;
    }
    if (std::string bad = check(ev); !bad.empty()) return bad;
    // Growth follows the data: at most twice what arrived, plus the first 1 MiB chunk and two reads' worth.
    if (reader.heldBytes() > 2 * fed + (std::size_t{1} << 20) + (std::size_t{128} << 10)) {
      return "reader holds more than the data justifies";
    }
    if (isFinal(ev.kind)) {
      const FeedResult again = reader.feed(data.subspan(fed));
      if (again.event.kind != ev.kind || again.consumed != 0) return "final event did not stay final";
      return {};
    }
  }
  return {};
}

}  // namespace qm
