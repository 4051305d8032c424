// The relays' side of the protocol (tools/peer), on RFC 6455's own bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peer/accept_value.hpp"
#include "peer/client_frame_head.hpp"
#include "peer/mask.hpp"
#include "peer/request_head.hpp"
#include "peer/server_frame_head.hpp"

namespace qm::peer {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr MaskKey kRfcKey = {0x37, 0xfa, 0x21, 0x3d};

// A head as it stands on the wire and what it says. The same table is read
// by the parser and written by the writer; a server's heads carry no key in
// practice, but the fault scripts write masked ones too.
struct HeadCase {
  const char* name;
  Bytes wire;
  bool fin;
  std::uint8_t reserved;
  std::uint8_t opcode;
  std::uint64_t length;
  std::optional<MaskKey> key = {};
};

const std::vector<HeadCase>& headCases() {
  static const std::vector<HeadCase> cases = {
      // RFC 6455, section 5.7.
      {"unmasked Hello", {0x81, 0x05}, true, 0, kText, 5},
      {"masked Hello", {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d}, true, 0, kText, 5, kRfcKey},
      {"fragment Hel", {0x01, 0x03}, false, 0, kText, 3},
      {"fragment lo", {0x80, 0x02}, true, 0, kContinuation, 2},
      {"unmasked ping", {0x89, 0x05}, true, 0, kPing, 5},
      {"masked pong", {0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d}, true, 0, kPong, 5, kRfcKey},
      {"256 bytes", {0x82, 0x7e, 0x01, 0x00}, true, 0, kBinary, 256},
      {"64 KiB", {0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}, true, 0, kBinary, 65536},
      // Where the length forms change.
      {"125, the last 7-bit", {0x82, 0x7d}, true, 0, kBinary, 125},
      {"126, the first 16-bit", {0x82, 0x7e, 0x00, 0x7e}, true, 0, kBinary, 126},
      {"65535, the last 16-bit", {0x82, 0x7e, 0xff, 0xff}, true, 0, kBinary, 65535},
      {"65536 masked, the longest head",
       {0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 0xa1, 0xb2, 0xc3, 0xd4},
       true,
       0,
       kBinary,
       65536,
       MaskKey{0xa1, 0xb2, 0xc3, 0xd4}},
      // Taken as they stand: refusing them is the caller's part.
      {"RSV1-3 and a reserved opcode", {0x7b, 0x00}, false, 0x70, 0xb, 0},
      {"64-bit length with its top bit",
       {0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 1},
       true,
       0,
       kBinary,
       0x8000000000000001ull},
  };
  return cases;
}

TEST(PeerFrameHead, ReadsEachHeadAndNothingAfterIt) {
  for (const HeadCase& c : headCases()) {
    SCOPED_TRACE(c.name);
    Bytes bytes = c.wire;
    bytes.push_back(0xff);  // the payload's first byte must not be taken for the head
    const ClientHeadParse parse = parseClientFrameHead(bytes);
    ASSERT_EQ(parse.need, 0u);
    const ClientFrameHead& head = parse.head;
    EXPECT_EQ(head.fin, c.fin);
    EXPECT_EQ(head.reserved, c.reserved);
    EXPECT_EQ(head.opcode, c.opcode);
    EXPECT_EQ(head.masked, c.key.has_value());
    EXPECT_EQ(head.maskKey, c.key.value_or(MaskKey{}));
    EXPECT_EQ(head.payloadLength, c.length);
    EXPECT_EQ(head.size, c.wire.size());
  }
}

TEST(PeerFrameHead, SaysHowManyBytesArePendingAtEverySplit) {
  for (const HeadCase& c : headCases()) {
    for (std::size_t have = 0; have < c.wire.size(); ++have) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(have) + " bytes in");
      const ClientHeadParse parse = parseClientFrameHead({c.wire.data(), have});
      // Two bytes tell the head's size; before that, only that two are needed.
      EXPECT_EQ(parse.need, have < 2 ? 2 - have : c.wire.size() - have);
    }
  }
}

TEST(PeerFrameHead, WritesEachHeadInItsShortestForm) {
  for (const HeadCase& c : headCases()) {
    SCOPED_TRACE(c.name);
    const ServerFrameHead head{
        .opcode = c.opcode, .fin = c.fin, .reserved = c.reserved, .payloadLength = c.length, .maskKey = c.key};
    Bytes out(kMaxServerFrameHead, 0xee);
    const std::size_t size = writeServerFrameHead(out, head);
    EXPECT_EQ(size, serverFrameHeadSize(head));
    out.resize(size);
    EXPECT_EQ(out, c.wire);
  }
}

TEST(PeerFrameHead, WritesTheFormsAFaultScriptForces) {
  struct Case {
    const char* name;
    ServerFrameHead head;
    Bytes wire;
  } cases[] = {
      {"16-bit form of 5", {.payloadLength = 5, .form = LengthForm::Bits16}, {0x82, 0x7e, 0x00, 0x05}},
      {"64-bit form of 5", {.payloadLength = 5, .form = LengthForm::Bits64}, {0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0, 5}},
      {"16-bit form of 65536 keeps the low bits",
       {.payloadLength = 65536, .form = LengthForm::Bits16},
       {0x82, 0x7e, 0x00, 0x00}},
      {"opcode bits beyond four are dropped", {.opcode = 0x1a, .reserved = 0x8f}, {0x8a, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(kMaxServerFrameHead);
    out.resize(writeServerFrameHead(out, c.head));
    EXPECT_EQ(out, c.wire);
    EXPECT_EQ(serverFrameHeadSize(c.head), c.wire.size());
  }
}

TEST(PeerFrameHead, WritesNothingIntoTooSmallARoom) {
  const ServerFrameHead head{.payloadLength = 126};  // four bytes
  Bytes out(3, 0xee);
  EXPECT_EQ(writeServerFrameHead(out, head), 0u);
  EXPECT_EQ(out, Bytes(3, 0xee));
}

TEST(PeerMask, UnmasksTheRfcHello) {
  const Bytes masked = {0x7f, 0x9f, 0x4d, 0x51, 0x58};
  Bytes out(masked.size());
  EXPECT_EQ(applyMask(out.data(), masked.data(), masked.size(), kRfcKey, 0), 1u);
  EXPECT_EQ(std::string(out.begin(), out.end()), "Hello");
  EXPECT_EQ(applyMask(out, kRfcKey, 0), 1u);
  EXPECT_EQ(out, masked);
}

// Long enough for whole words and a tail, so a split lands in either.
Bytes plainText() {
  Bytes p(37);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 29 + 3);
  return p;
}

Bytes maskedBytewise(const Bytes& plain, const MaskKey& key, std::size_t phase) {
  Bytes out(plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) out[i] = plain[i] ^ key[(phase + i) % 4];
  return out;
}

constexpr MaskKey kKey = {0x01, 0x20, 0x04, 0x80};

TEST(PeerMask, ResumesAtEveryPhaseAndSplit) {
  const Bytes plain = plainText();
  for (std::size_t phase = 0; phase < 4; ++phase) {
    const Bytes masked = maskedBytewise(plain, kKey, phase);
    for (std::size_t split = 0; split <= plain.size(); ++split) {
      SCOPED_TRACE("phase " + std::to_string(phase) + ", split at " + std::to_string(split));
      Bytes inPlace = masked;
      const std::size_t mid = applyMask({inPlace.data(), split}, kKey, phase);
      EXPECT_EQ(mid, (phase + split) % 4);
      EXPECT_EQ(applyMask({inPlace.data() + split, plain.size() - split}, kKey, mid), (phase + plain.size()) % 4);
      EXPECT_EQ(inPlace, plain);

      Bytes copy(plain.size(), 0);
      const std::size_t copyMid = applyMask(copy.data(), masked.data(), split, kKey, phase);
      applyMask(copy.data() + split, masked.data() + split, plain.size() - split, kKey, copyMid);
      EXPECT_EQ(copy, plain);
    }
  }
}

TEST(PeerMask, PacksAPayloadToTheFrontOfItsBuffer) {
  // As the development relay does: the head is dropped and the payload
  // unmasked onto it. Every gap, so the two overlap by all but a few bytes.
  const Bytes plain = plainText();
  const Bytes masked = maskedBytewise(plain, kKey, 0);
  for (std::size_t gap = 1; gap <= 14; ++gap) {
    SCOPED_TRACE("gap " + std::to_string(gap));
    Bytes buf(gap, 0xee);
    buf.insert(buf.end(), masked.begin(), masked.end());
    applyMask(buf.data(), buf.data() + gap, masked.size(), kKey, 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(plain.size())), plain);
  }
}

TEST(PeerAccept, AnswersTheRfcSampleKey) {
  EXPECT_EQ(acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The sample request of RFC 6455, section 1.3.
constexpr std::string_view kRfcRequest =
    "GET /chat HTTP/1.1\r\n"
    "Host: server.example.com\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Origin: http://example.com\r\n"
    "Sec-WebSocket-Protocol: chat, superchat\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

TEST(PeerRequestHead, EndsAtTheEmptyLineWhereverTheBytesAreCut) {
  for (std::size_t have = 0; have < kRfcRequest.size(); ++have) {
    SCOPED_TRACE(have);
    EXPECT_EQ(requestHeadSize(kRfcRequest.substr(0, have)), 0u);
  }
  // A frame may come in the same read as the head's end.
  const std::string withFrame = std::string(kRfcRequest) + "\x81\x85\r\n\r\n";
  EXPECT_EQ(requestHeadSize(withFrame), kRfcRequest.size());
}

TEST(PeerRequestHead, ReadsTheRfcSampleRequest) {
  const RequestHead head = parseRequestHead(kRfcRequest);
  EXPECT_EQ(head.requestLine, "GET /chat HTTP/1.1");
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.target, "/chat");
  EXPECT_EQ(head.path(), "/chat");
  EXPECT_THAT(
      head.headers,
      ElementsAre(Pair("Host", "server.example.com"), Pair("Upgrade", "websocket"), Pair("Connection", "Upgrade"),
                  Pair("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="), Pair("Origin", "http://example.com"),
                  Pair("Sec-WebSocket-Protocol", "chat, superchat"), Pair("Sec-WebSocket-Version", "13")));
  EXPECT_EQ(head.webSocketKey(), "dGhlIHNhbXBsZSBub25jZQ==");
}

TEST(PeerRequestHead, KeepsWhatAClientSentAsItCame) {
  const RequestHead head = parseRequestHead(
      "GET /qm/ws/tunnel?token=a&b HTTP/1.1\r\n"
      "sec-websocket-KEY:\t key \t\r\n"
      "X-Twice: first\r\n"
      "no colon here\r\n"
      "x-twice: second\r\n"
      "Empty:\r\n"
      "\r\n"
      "Late: after the head\r\n");
  EXPECT_EQ(head.target, "/qm/ws/tunnel?token=a&b");
  EXPECT_EQ(head.path(), "/qm/ws/tunnel");
  EXPECT_THAT(head.headers, ElementsAre(Pair("sec-websocket-KEY", "key"), Pair("X-Twice", "first"),
                                        Pair("no colon here", ""), Pair("x-twice", "second"), Pair("Empty", "")));
  EXPECT_EQ(head.webSocketKey(), "key");
  EXPECT_EQ(head.header("X-TWICE"), "first");
  EXPECT_EQ(head.header("Late"), std::nullopt);
  EXPECT_EQ(parseRequestHead("GET /x HTTP/1.1\r\n\r\n").webSocketKey(), "");
}

}  // namespace
}  // namespace qm::peer
