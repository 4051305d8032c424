#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qm {

// permessage-deflate without context takeover (RFC 7692): every message is
// compressed and decompressed on its own, with a 32 KiB window (raw deflate).

// Compresses message into out (replacing its contents, reusing its capacity):
// raw deflate, flushed to a byte boundary, without the trailing 00 00 ff ff.
// Like the containers, throws std::bad_alloc when memory runs out.
void deflateMessage(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& out);

enum class InflateStatus {
  Ok,
  ReadLimit,  // the message would decompress to more than the limit: answer with close 1009
  Corrupt,    // not a valid deflate stream
};

// Decompresses the payload of one compressed message into out (replacing its
// contents). With limit > 0, out never grows past limit + 1 bytes: a message
// that would exceed limit stops with ReadLimit. limit 0 means no bound.
// Throws std::bad_alloc when memory runs out.
InflateStatus inflateMessage(std::span<const std::uint8_t> payload, std::uint64_t limit,
                             std::vector<std::uint8_t>& out);

}  // namespace qm
