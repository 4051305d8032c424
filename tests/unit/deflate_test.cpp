#include "platform/websocket/deflate.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qm {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 7692 section 7.2.3.1: "Hello" compressed, without the flush tail.
const Bytes kHelloDeflated = {0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00};

TEST(Deflate, MatchesTheRfcExample) {
  Bytes out;
  deflateMessage(text("Hello"), out);
  EXPECT_EQ(out, kHelloDeflated);
}

TEST(Inflate, ReadsTheRfcExamples) {
  const Bytes storedBlock = {0x00, 0x05, 0x00, 0xfa, 0xff, 'H', 'e', 'l', 'l', 'o', 0x00};  // section 7.2.3.3
  const Bytes finalBlock = {0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00};  // BFINAL set: the tail is left unread
  for (const Bytes& payload : {kHelloDeflated, storedBlock, finalBlock}) {
    Bytes out;
    ASSERT_EQ(inflateMessage(payload, 0, out), InflateStatus::Ok);
    EXPECT_EQ(out, text("Hello"));
  }
}

TEST(Deflate, RoundTrips) {
  std::mt19937 rng(7692);
  Bytes random(100'000);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  const Bytes cases[] = {{}, {0x42}, text("Hello, Hello, Hello"), random, Bytes(1 << 20, 0)};
  Bytes compressed;
  Bytes restored = text("left over from before");
  for (const Bytes& message : cases) {
    deflateMessage(message, compressed);
    ASSERT_FALSE(compressed.empty()) << "even an empty message compresses to a byte";
    ASSERT_EQ(inflateMessage(compressed, message.size() == 0 ? 1 : message.size(), restored), InflateStatus::Ok)
        << message.size();
    EXPECT_TRUE(restored == message) << message.size();
  }
}

TEST(Inflate, StopsAtTheLimitWithBoundedMemory) {
  const Bytes zeros(1 << 20, 0);
  Bytes bomb;
  deflateMessage(zeros, bomb);
  ASSERT_LT(bomb.size(), 4096u);

  struct Case {
    std::uint64_t limit;
    InflateStatus status;
  } cases[] = {{0, InflateStatus::Ok},
               {1 << 20, InflateStatus::Ok},
               {(1 << 20) - 1, InflateStatus::ReadLimit},
               {1000, InflateStatus::ReadLimit},
               {1, InflateStatus::ReadLimit}};
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_EQ(inflateMessage(bomb, c.limit, out), c.status) << c.limit;
    if (c.limit > 0) {
      EXPECT_LE(out.capacity(), c.limit + 1) << c.limit;
    }
  }
}

TEST(Inflate, RefusesBrokenStreams) {
  const Bytes cases[] = {
      {0xff, 0xff, 0xff},                                       // reserved block type
      {0x00, 0x64, 0x00, 0x9b, 0xff, 1, 2, 3},                  // a stored block longer than all that follows
      {0x00, 0x05, 0x00, 0x00, 0x00, 'H', 'e', 'l', 'l', 'o'},  // stored length and its complement disagree
      {},                                                       // not even the header of a block
  };
  for (const Bytes& payload : cases) {
    Bytes out;
    EXPECT_EQ(inflateMessage(payload, 0, out), InflateStatus::Corrupt) << payload.size();
  }
}

}  // namespace
}  // namespace qm
