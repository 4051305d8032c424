#include "platform/websocket/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace qm {
namespace {

constexpr int kWindowBits = -15;  // negative: raw deflate, no zlib header or checksum
constexpr std::uint8_t kFlushTail[] = {0x00, 0x00, 0xff, 0xff};
// What the receiver appends: the stripped flush tail, then a final empty stored block to end the stream.
constexpr std::uint8_t kInflateTail[] = {0x00, 0x00, 0xff, 0xff, 0x01, 0x00, 0x00, 0xff, 0xff};
constexpr std::size_t kFirstOutput = 16 * 1024;

uInt clampToUInt(std::size_t n) { return static_cast<uInt>(std::min<std::size_t>(n, UINT_MAX)); }

class DeflateStream {
 public:
  DeflateStream() {
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~DeflateStream() {
    if (ok_) deflateEnd(&z_);
  }
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
  bool ok() const { return ok_; }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

class InflateStream {
 public:
  InflateStream() { ok_ = inflateInit2(&z_, kWindowBits) == Z_OK; }
  ~InflateStream() {
    if (ok_) inflateEnd(&z_);
  }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
  bool ok() const { return ok_; }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

void deflateMessage(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& out) {
  out.clear();
  DeflateStream stream;
  if (!stream.ok()) throw std::bad_alloc();
  z_stream& z = stream.z();
  // Room for the worst case and the flush marker, so one pass usually suffices.
  out.resize(deflateBound(&z, clampToUInt(message.size())) + 16);
  std::size_t produced = 0;
  std::size_t consumed = 0;
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2);
    const std::size_t inPiece = std::min<std::size_t>(message.size() - consumed, UINT_MAX);
    const bool lastPiece = consumed + inPiece == message.size();
    z.next_in = const_cast<Bytef*>(message.data() + consumed);
    z.avail_in = static_cast<uInt>(inPiece);
    z.next_out = out.data() + produced;
    z.avail_out = clampToUInt(out.size() - produced);
    const uInt outBefore = z.avail_out;
    const int rc = deflate(&z, lastPiece ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    consumed += inPiece - z.avail_in;
    produced += outBefore - z.avail_out;
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::logic_error("deflate: inconsistent stream");
    // A sync flush is complete once deflate leaves output room unused.
    if (lastPiece && consumed == message.size() && z.avail_out != 0) break;
  }
  out.resize(produced);
  if (out.size() >= sizeof kFlushTail &&
      std::memcmp(out.data() + out.size() - sizeof kFlushTail, kFlushTail, sizeof kFlushTail) == 0) {
    out.resize(out.size() - sizeof kFlushTail);
  }
}

InflateStatus inflateMessage(std::span<const std::uint8_t> payload, std::uint64_t limit,
                             std::vector<std::uint8_t>& out) {
  out.clear();
  InflateStream stream;
  if (!stream.ok()) throw std::bad_alloc();
  z_stream& z = stream.z();
  const std::size_t cap = limit == 0 || limit >= std::numeric_limits<std::size_t>::max()
                              ? std::numeric_limits<std::size_t>::max()
                              : static_cast<std::size_t>(limit) + 1;
  std::span<const std::uint8_t> input = payload;
  bool tailFed = false;
  std::size_t produced = 0;
  for (;;) {
    if (z.avail_in == 0) {
      if (input.empty()) {
        if (tailFed) return InflateStatus::Corrupt;  // the stream never ended
        input = kInflateTail;
        tailFed = true;
      }
      const uInt n = clampToUInt(input.size());
      z.next_in = const_cast<Bytef*>(input.data());
      z.avail_in = n;
      input = input.subspan(n);
    }
    if (produced == out.size()) {
      if (out.size() == cap) return InflateStatus::ReadLimit;
      const std::size_t target = std::min(cap, std::max({kFirstOutput, out.size() * 2, payload.size() * 4}));
      out.reserve(target);  // exactly this much, so the limit bounds the memory and not only the size
      out.resize(target);
    }
    z.next_out = out.data() + produced;
    z.avail_out = clampToUInt(out.size() - produced);
    const uInt outBefore = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    produced += outBefore - z.avail_out;
    if (rc == Z_STREAM_END) break;  // a stream that ends early leaves the rest of the input unread
    if (rc == Z_OK) continue;
    // No progress is possible only for want of input or room, both of which the loop supplies.
    if (rc == Z_BUF_ERROR && (z.avail_in == 0 || z.avail_out == 0)) continue;
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    return InflateStatus::Corrupt;
  }
  if (limit > 0 && produced > limit) return InflateStatus::ReadLimit;
  out.resize(produced);
  return InflateStatus::Ok;
}

}  // namespace qm
