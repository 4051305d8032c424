#include "platform/websocket/frame_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/ws_reader_drive.hpp"

namespace qm {

// Lets failed checks name the event kind.
std::ostream& operator<<(std::ostream& os, ReadEventKind k) {
  constexpr const char* kNames[] = {"None", "Message", "Ping", "Pong", "Close", "Fault", "LimitExceeded"};
  return os << kNames[static_cast<int>(k)];
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = ReadEventKind;

constexpr std::uint64_t kLimit = 11'010'048;

// An unmasked server frame; b0 holds FIN, RSV and opcode as sent.
Bytes frame(std::uint8_t b0, const Bytes& payload) {
  Bytes out{b0};
  const std::size_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    out.insert(out.end(), {126, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(std::uint64_t{n} >> shift));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A header alone, declaring length with the 64-bit form.
Bytes header64(std::uint8_t b0, std::uint64_t length) {
  Bytes out{b0, 127};
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An event with its views copied out, so it outlives the next feed.
struct Seen {
  Kind kind = Kind::None;
  std::uint8_t opcode = 0;
  bool compressed = false;
  Bytes payload;
  int closeCode = 0;
  std::string closeReason;
  std::string fault;
  bool sendClose = false;
};

Seen keep(const ReadEvent& ev) {
  return {ev.kind,       ev.opcode,
          ev.compressed, Bytes(ev.payload.begin(), ev.payload.end()),
          ev.closeCode,  std::string(ev.closeReason),
          ev.fault,      ev.sendClose};
}

bool isFinal(Kind k) { return k == Kind::Close || k == Kind::Fault || k == Kind::LimitExceeded; }

// Feeds input in reads of at most chunk bytes, as a connection would, and
// collects every event up to the first final one.
std::vector<Seen> feedAll(FrameReader& reader, const Bytes& input, std::size_t chunk = 1 << 16) {
  std::vector<Seen> seen;
  std::size_t at = 0;
  while (at < input.size()) {
    const std::size_t end = std::min(input.size(), at + chunk);
    std::span<const std::uint8_t> read(input.data() + at, end - at);
    while (!read.empty()) {
      const FeedResult r = reader.feed(read);
      if (r.event.kind != Kind::None) seen.push_back(keep(r.event));
      if (isFinal(r.event.kind)) return seen;
      read = read.subspan(r.consumed);
    }
    at = end;
  }
  return seen;
}

Seen only(FrameReader& reader, const Bytes& input) {
  const auto seen = feedAll(reader, input);
  EXPECT_EQ(seen.size(), 1u);
  return seen.empty() ? Seen{} : seen.front();
}

TEST(FrameReader, YieldsWholeMessagesAtAnySplit) {
  struct Case {
    const char* name;
    Bytes input;
    std::uint8_t opcode;
    Bytes payload;
  } cases[] = {
      {"unmasked text Hello", {0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}, kOpText, text("Hello")},
      {"binary", {0x82, 0x03, 0x00, 0xff, 0x10}, kOpBinary, {0x00, 0xff, 0x10}},
      {"empty binary", {0x82, 0x00}, kOpBinary, {}},
      {"text not checked as UTF-8", {0x81, 0x02, 0xff, 0xfe}, kOpText, {0xff, 0xfe}},
      {"16-bit length", frame(0x82, Bytes(300, 7)), kOpBinary, Bytes(300, 7)},
      {"64-bit length", frame(0x82, Bytes(70000, 9)), kOpBinary, Bytes(70000, 9)},
      {"16-bit form for a short length", {0x82, 0x7e, 0x00, 0x02, 'h', 'i'}, kOpBinary, text("hi")},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{1} << 16}) {
      FrameReader reader;
      const auto seen = feedAll(reader, c.input, chunk);
      ASSERT_EQ(seen.size(), 1u) << c.name << " chunk " << chunk;
      EXPECT_EQ(seen[0].kind, Kind::Message) << c.name;
      EXPECT_EQ(seen[0].opcode, c.opcode) << c.name;
      EXPECT_FALSE(seen[0].compressed) << c.name;
      EXPECT_EQ(seen[0].payload, c.payload) << c.name << " chunk " << chunk;
    }
  }
}

TEST(FrameReader, JoinsFragmentsAndPassesControlFramesOnTheWay) {
  // RFC 6455 section 5.7 fragments of "Hello", with a ping and a pong between them.
  const Bytes input = concat({{0x01, 0x03, 'H', 'e', 'l'},
                              {0x89, 0x02, 'h', 'i'},
                              {0x00, 0x00},  // an empty middle fragment
                              {0x8a, 0x00},
                              {0x80, 0x02, 'l', 'o'},
                              {0x82, 0x01, 0x2a}});
  for (std::size_t chunk = 1; chunk <= input.size(); ++chunk) {
    FrameReader reader;
    const auto seen = feedAll(reader, input, chunk);
    ASSERT_EQ(seen.size(), 4u) << "chunk " << chunk;
    EXPECT_EQ(seen[0].kind, Kind::Ping);
    EXPECT_EQ(seen[0].payload, text("hi"));
    EXPECT_EQ(seen[1].kind, Kind::Pong);
    EXPECT_TRUE(seen[1].payload.empty());
    EXPECT_EQ(seen[2].kind, Kind::Message);
    EXPECT_EQ(seen[2].opcode, kOpText) << "the first frame's opcode";
    EXPECT_EQ(seen[2].payload, text("Hello")) << "chunk " << chunk;
    EXPECT_EQ(seen[3].kind, Kind::Message);
    EXPECT_EQ(seen[3].opcode, kOpBinary);
    EXPECT_EQ(seen[3].payload, Bytes{0x2a});
  }
}

TEST(FrameReader, StopsAtEachEventAndReportsWhatItConsumed) {
  const Bytes first = {0x82, 0x01, 0x01};
  const Bytes ping = {0x89, 0x01, 0x02};
  const Bytes input = concat({first, ping, {0x82, 0x01}});  // the last frame is cut short
  FrameReader reader;
  FeedResult r = reader.feed(input);
  EXPECT_EQ(r.event.kind, Kind::Message);
  EXPECT_EQ(r.consumed, first.size());
  r = reader.feed(std::span(input).subspan(first.size()));
  EXPECT_EQ(r.event.kind, Kind::Ping);
  EXPECT_EQ(r.consumed, ping.size());
  r = reader.feed(std::span(input).subspan(first.size() + ping.size()));
  EXPECT_EQ(r.event.kind, Kind::None);
  EXPECT_EQ(r.consumed, 2u);
  r = reader.feed(Bytes{0x03});
  EXPECT_EQ(r.event.kind, Kind::Message);
  EXPECT_EQ(Bytes(r.event.payload.begin(), r.event.payload.end()), Bytes{0x03});
}

TEST(FrameReader, HeaderFaultsInTheirOrder) {
  const Bytes mask = {1, 2, 3, 4};
  struct Case {
    const char* name;
    bool compression;
    Bytes input;
    const char* fault;
  } cases[] = {
      {"RSV1 without compression", false, {0xc2, 0x00}, "RSV1 set"},
      {"RSV1 on a continuation", true, {0x02, 0x00, 0xc0, 0x00}, "RSV1 set"},
      {"RSV1 on a ping", true, {0xc9, 0x00}, "RSV1 set"},
      {"RSV2", false, {0xa2, 0x00}, "RSV2 set"},
      {"RSV3", true, {0x92, 0x00}, "RSV3 set"},
      {"all reserved bits", false, {0xf2, 0x00}, "RSV1 set, RSV2 set, RSV3 set"},
      {"ping of 126 bytes", false, {0x89, 0x7e, 0x00, 0x7e}, "len > 125 for control"},
      {"control length field 126 holding 5", false, {0x8a, 0x7e, 0x00, 0x05}, "len > 125 for control"},
      {"close in the 64-bit form", false, header64(0x88, 2), "len > 125 for control"},
      {"ping without FIN", false, {0x09, 0x00}, "FIN not set on control"},
      {"long close without FIN", false, {0x08, 0x7e, 0x01, 0x00}, "len > 125 for control, FIN not set on control"},
      {"text inside an open message", false, {0x01, 0x01, 'a', 0x81, 0x00}, "data before FIN"},
      {"binary inside an open message", false, {0x02, 0x00, 0x82, 0x00}, "data before FIN"},
      {"continuation with nothing open", false, {0x80, 0x00}, "continuation after FIN"},
      {"continuation after a whole message", false, {0x82, 0x00, 0x00, 0x00}, "continuation after FIN"},
      {"opcode 3", false, {0x83, 0x00}, "bad opcode 3"},
      {"opcode 7", false, {0x87, 0x00}, "bad opcode 7"},
      {"opcode 11", false, {0x8b, 0x00}, "bad opcode 11"},
      {"opcode 15 with a long length", false, {0x0f, 0x7e, 0x01, 0x00}, "bad opcode 15"},
      {"masked frame", false, concat({{0x82, 0x80}, mask}), "bad MASK"},
      {"masked, compressed but RSV1 allowed", true, concat({{0xc1, 0x81}, mask, {0}}), "bad MASK"},
      {"everything at once", false, concat({{0x73, 0x80}, mask}),
       "RSV1 set, RSV2 set, RSV3 set, bad opcode 3, bad MASK"},
      {"control faults in order", false, concat({{0x78, 0xfe, 0x01, 0x00}, mask}),
       "RSV1 set, RSV2 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK"},
      {"data faults in order", false, concat({{0x01, 0x00, 0xe1, 0x80}, mask}),
       "RSV1 set, RSV2 set, data before FIN, bad MASK"},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    reader.setCompression(c.compression);
    const auto seen = feedAll(reader, c.input);
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back().kind, Kind::Fault) << c.name;
    EXPECT_EQ(seen.back().fault, c.fault) << c.name;
  }
}

TEST(FrameReader, CompressionMarksTheMessageByItsFirstFrame) {
  FrameReader reader;
  reader.setCompression(true);
  const auto seen = feedAll(reader, concat({{0x41, 0x01, 'a'}, {0x80, 0x01, 'b'}, {0x82, 0x01, 'c'}}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].compressed);
  EXPECT_EQ(seen[0].opcode, kOpText);
  EXPECT_EQ(seen[0].payload, text("ab"));
  EXPECT_FALSE(seen[1].compressed) << "the flag belongs to one message only";
}

TEST(FrameReader, FinalEventsStayFinal) {
  const Bytes inputs[] = {{0x83, 0x00}, {0x88, 0x02, 0x03, 0xe8}, header64(0x82, kLimit + 1)};
  for (const Bytes& input : inputs) {
    FrameReader reader;
    reader.setReadLimit(kLimit);
    const Seen first = only(reader, input);
    ASSERT_TRUE(isFinal(first.kind));
    const Bytes more = {0x82, 0x01, 0x01};
    const FeedResult again = reader.feed(more);
    EXPECT_EQ(again.event.kind, first.kind);
    EXPECT_EQ(again.consumed, 0u);
    EXPECT_TRUE(reader.payloadWindow().empty());
    EXPECT_EQ(reader.commit(1).kind, first.kind);
  }
}

TEST(FrameReader, CloseCodes) {
  struct Case {
    int code;
    bool valid;
  } cases[] = {{0, false},    {999, false},  {1000, true}, {1001, true},  {1002, true},  {1003, true},  {1004, false},
               {1005, false}, {1006, false}, {1007, true}, {1011, true},  {1013, true},  {1014, false}, {1015, false},
               {2999, false}, {3000, true},  {4999, true}, {5000, false}, {65535, false}};
  for (const auto& c : cases) {
    for (const std::string reason : {"", "bye"}) {
      FrameReader reader;
      const Bytes payload =
          concat({{static_cast<std::uint8_t>(c.code >> 8), static_cast<std::uint8_t>(c.code)}, text(reason)});
      const Seen s = only(reader, frame(0x88, payload));
      if (c.valid) {
        EXPECT_EQ(s.kind, Kind::Close) << c.code;
        EXPECT_EQ(s.closeCode, c.code);
        EXPECT_EQ(s.closeReason, reason);
      } else {
        EXPECT_EQ(s.kind, Kind::Fault) << c.code;
        EXPECT_EQ(s.fault, "bad close code " + std::to_string(c.code));
      }
    }
  }
}

TEST(FrameReader, CloseWithoutCodeIsNoStatus) {
  for (const Bytes& input : {Bytes{0x88, 0x00}, Bytes{0x88, 0x01, 0x03}}) {
    FrameReader reader;
    const Seen s = only(reader, input);
    EXPECT_EQ(s.kind, Kind::Close);
    EXPECT_EQ(s.closeCode, 1005);
    EXPECT_EQ(s.closeReason, "");
  }
}

TEST(FrameReader, CloseReasonMustBeUtf8) {
  struct Case {
    const char* name;
    Bytes reason;
    bool valid;
  } cases[] = {
      {"ASCII", text("going away"), true},
      {"two, three and four byte forms", text("d\xc3\xa9j\xc3\xa0 \xe2\x82\xac \xf0\x9f\x91\x8b"), true},
      {"highest code point", {0xf4, 0x8f, 0xbf, 0xbf}, true},
      {"lone continuation byte", {0x80}, false},
      {"0xff", {'a', 0xff}, false},
      {"overlong slash", {0xc0, 0xaf}, false},
      {"overlong three-byte", {0xe0, 0x80, 0xaf}, false},
      {"surrogate", {0xed, 0xa0, 0x80}, false},
      {"above U+10FFFF", {0xf4, 0x90, 0x80, 0x80}, false},
      {"cut sequence at the end", {'o', 'k', 0xe2, 0x82}, false},
      {"bad continuation", {0xe2, 0x28, 0xa1}, false},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    const Seen s = only(reader, frame(0x88, concat({{0x0f, 0xa0}, c.reason})));  // 4000
    if (c.valid) {
      EXPECT_EQ(s.kind, Kind::Close) << c.name;
      EXPECT_EQ(s.closeReason, std::string(c.reason.begin(), c.reason.end())) << c.name;
    } else {
      EXPECT_EQ(s.kind, Kind::Fault) << c.name;
      EXPECT_EQ(s.fault, "invalid utf8 payload in close frame") << c.name;
    }
  }
  // The code is judged first, and a payload fault is reported alone.
  FrameReader reader;
  EXPECT_EQ(only(reader, {0x88, 0x03, 0x03, 0xec, 0xff}).fault, "bad close code 1004");
}

TEST(FrameReader, CloseBetweenFragmentsEndsTheRead) {
  FrameReader reader;
  const auto seen = feedAll(reader, concat({{0x02, 0x02, 1, 2}, {0x88, 0x02, 0x03, 0xe9}, {0x80, 0x01, 3}}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, Kind::Close);
  EXPECT_EQ(seen[0].closeCode, 1001);
}

TEST(FrameReader, ReadLimitEdges) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    Bytes input;  // only headers and small payloads: the limit is judged on declared lengths
    Kind kind;
    bool sendClose;
  } cases[] = {
      {"one byte over in one frame", kLimit, header64(0x82, kLimit + 1), Kind::LimitExceeded, true},
      {"over across fragments", kLimit, concat({frame(0x02, Bytes(10, 1)), header64(0x80, kLimit - 9)}),
       Kind::LimitExceeded, true},
      {"text counts alike", kLimit, header64(0x81, kLimit + 1), Kind::LimitExceeded, true},
      {"top bit of a 64-bit length", kLimit, header64(0x82, 0x8000000000000000ull), Kind::LimitExceeded, false},
      {"top bit without a limit", 0, header64(0x82, 0xffffffffffffffffull), Kind::LimitExceeded, false},
      {"top bit before faults", kLimit, header64(0xf3, 0x8000000000000000ull), Kind::LimitExceeded, false},
      {"faults before the limit", kLimit, header64(0xa2, kLimit + 1), Kind::Fault, false},
      // Past the signed 64-bit range the total is no length at all: refused without a close frame.
      {"largest length alone", kLimit, header64(0x82, 0x7fffffffffffffffull), Kind::LimitExceeded, true},
      {"total that overflows", kLimit, concat({frame(0x02, Bytes(10, 1)), header64(0x80, 0x7ffffffffffffffaull)}),
       Kind::LimitExceeded, false},
      {"total that overflows without a limit", 0,
       concat({frame(0x02, Bytes(1, 1)), header64(0x00, 0x7fffffffffffffffull)}), Kind::LimitExceeded, false},
      {"largest total without a limit", 0, concat({frame(0x02, Bytes(1, 1)), header64(0x00, 0x7ffffffffffffffeull)}),
       Kind::None, false},
      {"control frames do not count", 1, concat({frame(0x02, Bytes(1, 1)), frame(0x89, Bytes(100, 2))}), Kind::Ping,
       false},
      {"each message counts afresh", 2, concat({frame(0x82, Bytes(2, 1)), frame(0x82, Bytes(2, 1))}), Kind::Message,
       false},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    reader.setReadLimit(c.limit);
    const auto seen = feedAll(reader, c.input);
    if (c.kind == Kind::None) {  // still waiting for the payload
      EXPECT_TRUE(seen.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back().kind, c.kind) << c.name;
    EXPECT_EQ(seen.back().sendClose, c.sendClose) << c.name;
  }
}

TEST(FrameReader, MessageOfExactlyTheLimitPasses) {
  Bytes payload(kLimit);
  for (std::size_t i = 0; i < payload.size(); i += 4096) payload[i] = static_cast<std::uint8_t>(i >> 12);
  const std::size_t third = kLimit / 3;
  const Bytes fragmented = concat({frame(0x02, Bytes(payload.begin(), payload.begin() + third)),
                                   frame(0x00, Bytes(payload.begin() + third, payload.begin() + 2 * third)),
                                   frame(0x80, Bytes(payload.begin() + 2 * third, payload.end()))});
  for (const Bytes& input : {frame(0x82, payload), fragmented}) {
    FrameReader reader;
    reader.setReadLimit(kLimit);
    const Seen s = only(reader, input);
    EXPECT_EQ(s.kind, Kind::Message);
    EXPECT_TRUE(s.payload == payload);
  }
}

TEST(FrameReader, PayloadWindowTakesReadsStraightIntoTheMessage) {
  constexpr std::size_t kSize = 200'000;
  Bytes wire = header64(0x82, kSize);
  FrameReader reader;
  EXPECT_TRUE(reader.payloadWindow().empty()) << "no window while a header is read";
  ASSERT_EQ(reader.feed(wire).consumed, wire.size());

  std::span<std::uint8_t> window = reader.payloadWindow();
  ASSERT_EQ(window.size(), kSize) << "a frame this size is taken whole";
  const std::uint8_t* start = window.data();
  for (std::size_t i = 0; i < kSize; ++i) window[i] = static_cast<std::uint8_t>(i * 13);
  EXPECT_EQ(reader.commit(1000).kind, Kind::None);
  EXPECT_EQ(reader.payloadWindow().data(), start + 1000);
  EXPECT_EQ(reader.payloadWindow().size(), kSize - 1000);
  const ReadEvent ev = reader.commit(kSize);  // cut to what remains
  ASSERT_EQ(ev.kind, Kind::Message);
  EXPECT_EQ(ev.payload.data(), start) << "the bytes were not copied again";
  ASSERT_EQ(ev.payload.size(), kSize);
  for (std::size_t i = 0; i < kSize; ++i) ASSERT_EQ(ev.payload[i], static_cast<std::uint8_t>(i * 13)) << i;
}

TEST(FrameReader, PayloadWindowMixesWithFeedAcrossFrames) {
  // A fragmented message whose first frame is read in part by feed, in part through the window.
  const Bytes first = frame(0x02, Bytes(1000, 0x11));
  FrameReader reader;
  ASSERT_EQ(reader.feed(std::span(first).first(104)).consumed, 104u);  // 4 header bytes, 100 payload
  std::span<std::uint8_t> window = reader.payloadWindow();
  ASSERT_EQ(window.size(), 900u);
  std::memset(window.data(), 0x11, 900);
  EXPECT_EQ(reader.commit(900).kind, Kind::None);
  EXPECT_TRUE(reader.payloadWindow().empty()) << "no window between frames";

  ASSERT_EQ(reader.feed(Bytes{0x89, 0x00}).event.kind, Kind::Ping);
  EXPECT_TRUE(reader.payloadWindow().empty()) << "control payloads come through feed";
  ASSERT_EQ(reader.feed(Bytes{0x80, 0x03}).event.kind, Kind::None);
  window = reader.payloadWindow();
  ASSERT_EQ(window.size(), 3u);
  std::memset(window.data(), 0x22, 3);
  const ReadEvent ev = reader.commit(3);
  ASSERT_EQ(ev.kind, Kind::Message);
  Bytes expected(1000, 0x11);
  expected.insert(expected.end(), 3, 0x22);
  EXPECT_EQ(Bytes(ev.payload.begin(), ev.payload.end()), expected);
}

TEST(FrameReader, MemoryFollowsTheData) {
  FrameReader reader;
  EXPECT_EQ(reader.heldBytes(), 0u);
  feedAll(reader, concat({{0x89, 0x00}, {0x8a, 0x01, 0x01}, {0x82, 0x00}}));
  EXPECT_EQ(reader.heldBytes(), 0u) << "control frames and empty messages allocate nothing";

  // A hostile header that declares far more than it sends.
  FrameReader hostile;
  ASSERT_EQ(hostile.feed(concat({header64(0x82, std::uint64_t{1} << 40), Bytes(100, 0)})).event.kind, Kind::None);
  EXPECT_LE(hostile.heldBytes(), std::size_t{1} << 20);
  EXPECT_LE(hostile.payloadWindow().size(), std::size_t{1} << 20);
  EXPECT_LE(hostile.heldBytes(), std::size_t{1} << 20);
}

TEST(FrameReader, ReusesASmallBufferAndReleasesALargeOne) {
  FrameReader reader;
  const Bytes small = frame(0x82, Bytes(65536, 1));
  const Seen first = only(reader, small);
  ASSERT_EQ(first.payload.size(), 65536u);
  const std::size_t held = reader.heldBytes();
  EXPECT_EQ(held, 65536u) << "sized by what was declared";
  FeedResult r = reader.feed(small);
  ASSERT_EQ(r.event.kind, Kind::Message);
  const std::uint8_t* data = r.event.payload.data();
  r = reader.feed(small);
  ASSERT_EQ(r.event.kind, Kind::Message);
  EXPECT_EQ(r.event.payload.data(), data) << "the buffer is reused";
  EXPECT_EQ(reader.heldBytes(), held);

  const Seen big = only(reader, frame(0x82, Bytes(3 << 20, 2)));
  EXPECT_EQ(big.payload.size(), std::size_t{3} << 20);
  EXPECT_GE(reader.heldBytes(), std::size_t{3} << 20);
  EXPECT_EQ(reader.feed({}).event.kind, Kind::None);
  EXPECT_EQ(reader.heldBytes(), 0u) << "a large buffer is not kept while idle";
}

TEST(FrameReader, SurvivesArbitraryBytes) {
  // Random streams built from real frames, then damaged, split at random points.
  std::mt19937 rng(20240611);
  const Bytes pieces[] = {
      {0x81, 0x05, 'H', 'e', 'l', 'l', 'o'},
      {0x01, 0x03, 'H', 'e', 'l'},
      {0x80, 0x02, 'l', 'o'},
      {0x89, 0x02, 'h', 'i'},
      {0x8a, 0x00},
      {0x88, 0x02, 0x03, 0xe8},
      {0x42, 0x01, 0x00},
      {0x02, 0x7e, 0x01, 0x00},
      header64(0x82, 70000),
      header64(0x02, 2'000'000),
      {0x00, 0x7f, 0xff},
      {0x88, 0x01, 0x00},
  };
  int finals = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes input = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      const Bytes& p = pieces[rng() % std::size(pieces)];
      input.insert(input.end(), p.begin(), p.end());
      if (rng() % 3 == 0) input.insert(input.end(), rng() % 300, static_cast<std::uint8_t>(rng()));
    }
    for (int flips = static_cast<int>(rng() % 4); flips > 0; --flips) {
      input[2 + rng() % (input.size() - 2)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    }
    const std::string broken = driveFrameReader(input);
    ASSERT_EQ(broken, "") << "round " << round;
    FrameReader probe;
    const auto seen = feedAll(probe, Bytes(input.begin() + 2, input.end()));
    if (!seen.empty() && isFinal(seen.back().kind)) ++finals;
  }
  EXPECT_GT(finals, 100) << "the damaged streams should reach the fault paths";
}

}  // namespace
}  // namespace qm
