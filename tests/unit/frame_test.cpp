/*
 * Unit tests for the WebSocket frame layer. They cover how parseFrameHeader decodes a header and
 * reports how many bytes are still missing, how the client frame builders size, flag and mask a
 * frame, how maskCopy XOR-masks data, and how makeClosePayload lays out a close body. The builder
 * tests parse their own output with parseFrameHeader and unmask it with maskCopy, so writer and
 * reader are checked against each other. Each table-driven loop streams the case name or length
 * into its assertions so that a failure names its case.
 */
#include "platform/websocket/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Values left out of a designated initializer keep FrameHeader's defaults, and the expectations
// rely on them meaning unset. For example, the ping case expects masked false and both lengths
// zero.
TEST(FrameHeaderParse, ReadsEveryFieldOfRealHeaders) {
  struct Case {
    // Printed with every failing assertion to identify the case.
    const char* name;
    // Raw header bytes only. The loop appends its own payload bytes after them.
    Bytes bytes;
    // lengthField is the 7-bit length code and payloadLength the decoded length. For 0x82 0x7e
    // 0x01 0x00, the code 126 selects a 16-bit length of 0x0100 = 256 and a header size of 2 + 2 =
    // 4. A set top bit in a 64-bit length and reserved bits or an unknown opcode (0x7b gives
    // rsv1-3 and opcode 0xb) are reported as read, not rejected.
    FrameHeader want;
  } cases[] = {
      // RFC 6455 section 5.7 examples.
      {"unmasked text Hello",
       {0x81, 0x05},
       {.fin = true, .opcode = kOpText, .lengthField = 5, .payloadLength = 5, .size = 2}},
      {"masked text Hello",
       {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d},
       {.fin = true,
        .opcode = kOpText,
        .masked = true,
        .lengthField = 5,
        .payloadLength = 5,
        .maskKey = {0x37, 0xfa, 0x21, 0x3d},
        .size = 6}},
      {"first fragment", {0x01, 0x03}, {.opcode = kOpText, .lengthField = 3, .payloadLength = 3, .size = 2}},
      {"ping", {0x89, 0x00}, {.fin = true, .opcode = kOpPing, .size = 2}},
      {"256 bytes binary, 16-bit form",
       {0x82, 0x7e, 0x01, 0x00},
       {.fin = true, .opcode = kOpBinary, .lengthField = 126, .payloadLength = 256, .size = 4}},
      {"64 KiB binary, 64-bit form",
       {0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0},
       {.fin = true, .opcode = kOpBinary, .lengthField = 127, .payloadLength = 65536, .size = 10}},
      {"64-bit form, top bit, masked",
       {0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0x01, 1, 2, 3, 4},
       {.fin = true,
        .opcode = kOpBinary,
        .masked = true,
        .lengthField = 127,
        .payloadLength = 0x8000000000000001ull,
        .maskKey = {1, 2, 3, 4},
        .size = 14}},
      {"all reserved bits, bad opcode",
       {0x7b, 0x00},
       {.rsv1 = true, .rsv2 = true, .rsv3 = true, .opcode = 0xb, .size = 2}},
      {"16-bit form holding a small length",
       {0x82, 0x7e, 0x00, 0x05},
       {.fin = true, .opcode = kOpBinary, .lengthField = 126, .payloadLength = 5, .size = 4}},
  };
  for (const auto& c : cases) {
    // Trailing payload bytes must not change the result.
    Bytes input = c.bytes;
    input.insert(input.end(), {0xaa, 0xbb});
    const HeaderParse r = parseFrameHeader(input);
    // ASSERT ends the whole test at the first incomplete parse, because the header fields would
    // not be meaningful.
    ASSERT_EQ(r.need, 0u) << c.name;
    const FrameHeader& h = r.header;
    EXPECT_EQ(h.fin, c.want.fin) << c.name;
    EXPECT_EQ(h.rsv1, c.want.rsv1) << c.name;
    EXPECT_EQ(h.rsv2, c.want.rsv2) << c.name;
    EXPECT_EQ(h.rsv3, c.want.rsv3) << c.name;
    EXPECT_EQ(h.opcode, c.want.opcode) << c.name;
    EXPECT_EQ(h.masked, c.want.masked) << c.name;
    EXPECT_EQ(h.lengthField, c.want.lengthField) << c.name;
    EXPECT_EQ(h.payloadLength, c.want.payloadLength) << c.name;
    EXPECT_EQ(h.maskKey, c.want.maskKey) << c.name;
    EXPECT_EQ(h.size, c.want.size) << c.name;
  }
}

// The first two bytes alone tell the parser the full header size: 2 fixed bytes, plus 2 or 8 for
// the extended length codes 126 and 127, plus 4 when the mask bit is set. For 0x82 0xfe 0x01 0x00
// plus a key, that is 2 + 2 + 4 = 8, so a 3-byte prefix must report need 5.
TEST(FrameHeaderParse, EveryPrefixSaysHowManyBytesAreMissing) {
  const Bytes headers[] = {
      {0x82, 0x05},
      {0x82, 0x85, 1, 2, 3, 4},
      {0x82, 0x7e, 0x01, 0x00},
      {0x82, 0xfe, 0x01, 0x00, 1, 2, 3, 4},
      {0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0},
      {0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4},
  };
  for (const Bytes& full : headers) {
    // These two checks do not depend on full. Fewer than two bytes always asks for exactly the
    // rest of the fixed part.
    EXPECT_EQ(parseFrameHeader({}).need, 2u);
    EXPECT_EQ(parseFrameHeader(std::span(full).first(1)).need, 1u);
    for (std::size_t have = 2; have < full.size(); ++have) {
      EXPECT_EQ(parseFrameHeader(std::span(full).first(have)).need, full.size() - have) << full.size() << "/" << have;
    }
    EXPECT_EQ(parseFrameHeader(full).need, 0u);
  }
}

// The payload sizes around each switch of the length form.
TEST(ClientFrame, UsesTheShortestLengthFormAndReadsBack) {
  // headerSize includes the 4 mask-key bytes. 125 is the largest inline length (2 + 4 = 6), 126
  // through 65535 take the 16-bit form (8), and 65536 and above take the 64-bit form (14).
  struct Case {
    std::size_t length;
    std::size_t headerSize;
    std::uint8_t lengthField;
  } cases[] = {{0, 6, 0}, {1, 6, 1}, {125, 6, 125}, {126, 8, 126}, {65535, 8, 126}, {65536, 14, 127}, {70000, 14, 127}};
  const MaskKey key{0x12, 0x34, 0x56, 0x78};
  for (const auto& c : cases) {
    Bytes payload(c.length);
    // The byte pattern wraps modulo 256 and is not constant, so a wrong mask phase changes the
    // result.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes original = payload;
    Bytes out(c.headerSize + c.length);
    ASSERT_EQ(clientFrameHeaderSize(c.length), c.headerSize) << c.length;
    // The options name only the opcode. The parse below expects fin set and rsv1 clear, so those
    // are the defaults. The return value is header plus payload bytes written.
    ASSERT_EQ(buildClientFrame(out, {.opcode = kOpBinary}, key, payload), out.size()) << c.length;
    // The payload goes in as a read-only span, so masking must happen in the output buffer.
    EXPECT_EQ(payload, original) << "caller's data modified, length " << c.length;

    const HeaderParse r = parseFrameHeader(out);
    ASSERT_EQ(r.need, 0u);
    EXPECT_TRUE(r.header.fin);
    EXPECT_TRUE(r.header.masked);
    EXPECT_FALSE(r.header.rsv1);
    EXPECT_EQ(r.header.opcode, kOpBinary);
    EXPECT_EQ(r.header.lengthField, c.lengthField) << c.length;
    EXPECT_EQ(r.header.payloadLength, c.length);
    EXPECT_EQ(r.header.maskKey, key);
    EXPECT_EQ(r.header.size, c.headerSize);

    Bytes unmasked(c.length);
    // Masking again with the same key restores the data because XOR is its own inverse. The
    // omitted phase starts at key[0].
    maskCopy(unmasked, std::span(out).subspan(c.headerSize), key);
    EXPECT_EQ(unmasked, original) << c.length;
  }
}

TEST(ClientFrame, MatchesTheRfcExampleAndSetsFlags) {
  // RFC 6455 section 5.7: a masked text frame holding "Hello".
  const std::string hello = "Hello";
  const MaskKey key{0x37, 0xfa, 0x21, 0x3d};
  Bytes out(11);
  ASSERT_EQ(buildClientFrame(out, {.opcode = kOpText}, key,
                             {reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()}),
            11u);
  // Each payload byte is XORed with the key in turn, e.g. 'H' 0x48 ^ 0x37 = 0x7f and 'e' 0x65 ^
  // 0xfa = 0x9f.
  EXPECT_EQ(out, (Bytes{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));

  Bytes header(14);
  // fin clear, rsv1 set (0x40) and binary opcode 2 give 0x42. Length 3 fits inline, so the header
  // is 2 + 4 = 6 bytes.
  ASSERT_EQ(writeClientFrameHeader(header, {.opcode = kOpBinary, .fin = false, .rsv1 = true}, key, 3), 6u);
  EXPECT_EQ(header[0], 0x42);
  // 300 needs the 16-bit form. The second byte is mask bit 0x80 | 126 = 0xfe, followed by 300 =
  // 0x012c big-endian, making 2 + 2 + 4 = 8 bytes.
  ASSERT_EQ(writeClientFrameHeader(header, {.opcode = kOpContinuation, .fin = true}, key, 300), 8u);
  EXPECT_EQ((Bytes(header.begin(), header.begin() + 4)), (Bytes{0x80, 0xfe, 0x01, 0x2c}));
}

// The buffer is one byte short of the 8-byte header plus 200 payload bytes, and 7 bytes is one
// short of the header alone. Both calls must return 0, and the 0xee fill shows nothing was
// written.
TEST(ClientFrame, RefusesAShortBufferWithoutWriting) {
  const MaskKey key{1, 2, 3, 4};
  const Bytes payload(200, 0x55);
  Bytes out(clientFrameHeaderSize(200) + 199, 0xee);
  EXPECT_EQ(buildClientFrame(out, {}, key, payload), 0u);
  EXPECT_EQ(writeClientFrameHeader(std::span(out).first(7), {}, key, 200), 0u);
  for (std::uint8_t b : out) ASSERT_EQ(b, 0xee);
}

// Compares maskCopy with the plain rule dst[i] = src[i] ^ key[(phase + i) % 4]. Lengths 0-17 and
// values around 32, 64 and 128 change the tail size, and offsets 0-7 shift the alignment of both
// buffers.
TEST(Masking, MatchesByteByByteAtEveryLengthOffsetAndPhase) {
  const MaskKey key{0xa1, 0x02, 0xf3, 0x44};
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 17; ++n) lengths.push_back(n);
  for (std::size_t n : {31, 32, 33, 39, 40, 41, 63, 64, 65, 71, 72, 73, 127, 128, 129, 1000}) lengths.push_back(n);
  // The 0xcc guard bytes after the destination span, and the dstOff bytes before it, catch any
  // write outside the span.
  constexpr std::size_t kGuard = 8;
  for (std::size_t n : lengths) {
    for (std::size_t srcOff = 0; srcOff < 8; ++srcOff) {
      for (std::size_t dstOff = 0; dstOff < 8; ++dstOff) {
        for (std::size_t phase = 0; phase < 4; ++phase) {
          Bytes src(srcOff + n);
          for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 31 + 5);
          const Bytes srcCopy = src;
          Bytes dst(dstOff + n + kGuard, 0xcc);
          // The destination span is exactly n bytes, and the return value is the count masked.
          ASSERT_EQ(maskCopy(std::span(dst).subspan(dstOff, n), std::span(src).subspan(srcOff), key, phase), n);
          for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(dst[dstOff + i], src[srcOff + i] ^ key[(phase + i) % 4])
                << "n=" << n << " srcOff=" << srcOff << " dstOff=" << dstOff << " phase=" << phase << " i=" << i;
          }
          for (std::size_t i = 0; i < dstOff; ++i) ASSERT_EQ(dst[i], 0xcc);
          for (std::size_t i = dstOff + n; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xcc) << "wrote past the end";
          ASSERT_EQ(src, srcCopy);
        }
      }
    }
  }
}

// Masking in place in pieces must match one whole pass when each piece's phase is its offset. The
// piece at offset 3 starts with key[3 % 4] = 6. The pieces sum to 3 + 1 + 13 + 40 + 43 = 100.
TEST(Masking, InPlaceAndInPiecesGiveTheWholeResult) {
  const MaskKey key{9, 8, 7, 6};
  Bytes data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  Bytes whole(100);
  maskCopy(whole, data, key);

  Bytes pieces = data;
  std::size_t at = 0;
  for (std::size_t len : {3, 1, 13, 40, 43}) {
    maskCopy(std::span(pieces).subspan(at, len), std::span(pieces).subspan(at, len), key, at);
    at += len;
  }
  EXPECT_EQ(pieces, whole);

  Bytes shortDst(10);
  // With a 10-byte destination and 100 source bytes, only the shorter length is masked and
  // returned.
  EXPECT_EQ(maskCopy(shortDst, data, key), 10u);
}

// The code is written as 2 big-endian bytes followed by the reason. 1000 gives 0x03e8, and 4999
// gives 0x13 0x87. Code 1005 yields an empty payload whatever the reason. The reason is cut so the
// payload never exceeds 125 bytes: reason 122 gives 124, and 123 or more gives 125.
TEST(ClosePayload, CodeReasonAndCut) {
  EXPECT_EQ(makeClosePayload(1005, "ignored").size, 0u);
  const ClosePayload normal = makeClosePayload(1000, "");
  EXPECT_EQ((Bytes(normal.view().begin(), normal.view().end())), (Bytes{0x03, 0xe8}));
  const ClosePayload withReason = makeClosePayload(1002, "bad MASK");
  EXPECT_EQ((Bytes(withReason.view().begin(), withReason.view().end())),
            (Bytes{0x03, 0xea, 'b', 'a', 'd', ' ', 'M', 'A', 'S', 'K'}));

  struct Case {
    std::size_t reasonSize;
    std::size_t payloadSize;
  } cases[] = {{122, 124}, {123, 125}, {124, 125}, {500, 125}};
  for (const auto& c : cases) {
    const std::string reason(c.reasonSize, 'r');
    const ClosePayload p = makeClosePayload(4999, reason);
    EXPECT_EQ(p.size, c.payloadSize) << c.reasonSize;
    EXPECT_EQ(p.bytes[0], 0x13);
    EXPECT_EQ(p.bytes[1], 0x87);
    EXPECT_EQ(p.bytes[p.size - 1], 'r');
  }
}

}  // namespace
}  // namespace qm
