// The WebSocket client against the scriptable relay, over real TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "platform/websocket/dial.hpp"
#include "support/run_task.hpp"
#include "support/test_relay.hpp"

namespace qm {
namespace {

using test::closeFrame;
using test::dataFrame;
using test::OutFrame;
using test::ReceivedFrame;
using test::RelaySession;
using test::SessionLog;
using test::TestRelay;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using Dialed = std::pair<std::shared_ptr<WsConn>, Error>;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string textOf(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Raw deflate as a peer would send it, written apart from the client's own codec.
Bytes deflateRaw(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(text.size() + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out - 4);  // without the 00 00 ff ff tail
  deflateEnd(&z);
  return out;
}

std::string inflateRaw(const Bytes& in) {
  Bytes input = in;
  input.insert(input.end(), {0x00, 0x00, 0xff, 0xff});
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out(1 << 20, '\0');
  z.next_in = input.data();
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

class WebSocketTest : public ::testing::Test {
 protected:
  Dialed dial(const TestRelay& relay, std::string query = "token=abc", std::chrono::milliseconds budget = 10s) {
    DialSettings settings;
    settings.dialBudget = budget;
    const std::string url = "wss://localhost:" + relay.portText() + "/qm/ws/tunnel?" + query;
    return test::runTask(io_, dialWebSocket(io_.get_executor(), url, settings));
  }

  std::shared_ptr<WsConn> dialOk(const TestRelay& relay) {
    auto [conn, err] = dial(relay);
    EXPECT_FALSE(err) << err.message();
    return conn;
  }

  std::pair<WsMessage, Error> read(WsConn& conn) { return test::runTask(io_, conn.readMessage()); }
  Error write(WsConn& conn, std::span<const std::uint8_t> data) { return test::runTask(io_, conn.writeBinary(data)); }
  // The same message through the in-place path, from a buffer with room in front.
  Error writeFramed(WsConn& conn, std::span<const std::uint8_t> data) {
    SendBuffer buf(data.size());
    std::copy(data.begin(), data.end(), buf.payload().begin());
    return test::runTask(io_, conn.writeBinary(buf, data.size()));
  }

  // The frames relay connection 0 has received once pred holds.
  std::vector<ReceivedFrame> framesWhen(const TestRelay& relay, std::size_t count) {
    const auto log = relay.waitSession(0, [count](const SessionLog& l) { return l.frames.size() >= count; });
    EXPECT_TRUE(log) << "relay did not receive " << count << " frames";
    return log ? log->frames : std::vector<ReceivedFrame>{};
  }

  asio::io_context io_;
};

struct ScriptCase {
  std::string name;
  test::RelayScript script;
};

// Upgrades, sends the frames, then reads until the client ends.
test::RelayScript sendAfterUpgrade(std::vector<OutFrame> frames) {
  return [frames](RelaySession& s) -> Task<void> {
    if (Error failed = co_await s.acceptUpgrade()) co_return;
    for (const auto& f : frames) {
      if (Error failed = co_await s.sendFrame(f)) co_return;
    }
    co_await s.waitPeerEnd();
  };
}

TEST_F(WebSocketTest, HandshakeRequestIsExactlyAsSpecified) {
  TestRelay relay(sendAfterUpgrade({}));
  auto first = dialOk(relay);
  auto second = dialOk(relay);
  const auto log = relay.waitSession(1, [](const SessionLog& l) { return !l.request.empty(); });
  ASSERT_TRUE(log);
  const SessionLog one = relay.session(0);
  EXPECT_EQ(one.requestLine, "GET /qm/ws/tunnel?token=abc HTTP/1.1");
  std::vector<std::string> names;
  for (const auto& [name, value] : one.headers) names.push_back(name);
  EXPECT_THAT(names,
              ElementsAre("Host", "User-Agent", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Upgrade"));
  EXPECT_EQ(one.header("Host"), "localhost:" + relay.portText());
  EXPECT_EQ(one.header("User-Agent"), "quillmesh-client/1.0");
  EXPECT_EQ(one.header("Connection"), "Upgrade");
  EXPECT_EQ(one.header("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(one.header("Upgrade"), "websocket");
  EXPECT_EQ(one.sni, "localhost");
  const std::string key = one.header("Sec-WebSocket-Key").value_or("");
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key.substr(22), "==");
  // A fresh key for every handshake.
  EXPECT_NE(log->header("Sec-WebSocket-Key"), one.header("Sec-WebSocket-Key"));
  EXPECT_THAT(one.request, testing::EndsWith("\r\n\r\n"));
}

TEST_F(WebSocketTest, QueryIsSentVerbatimUpToTheFragment) {
  TestRelay relay(sendAfterUpgrade({}));
  auto [conn, err] = dial(relay, "token=a&b=c?d%zz e#frag");
  ASSERT_FALSE(err) << err.message();
  const auto log = relay.waitSession(0, [](const SessionLog& l) { return !l.request.empty(); });
  ASSERT_TRUE(log);
  EXPECT_EQ(log->requestLine, "GET /qm/ws/tunnel?token=a&b=c?d%zz e HTTP/1.1");
}

TEST_F(WebSocketTest, RefusedOrWrongUpgradeIsABadHandshake) {
  const std::vector<ScriptCase> cases{
      {"403", [](RelaySession& s) -> Task<void> { co_await s.refuseUpgrade(403, "bad token"); }},
      {"200", [](RelaySession& s) -> Task<void> { co_await s.refuseUpgrade(200, "hello"); }},
      {"302",
       [](RelaySession& s) -> Task<void> {
         std::vector<std::string> location{"Location: wss://elsewhere.example/"};
         co_await s.refuseUpgrade(302, "", std::move(location));
       }},
      {"wrong accept",
       [](RelaySession& s) -> Task<void> {
         co_await s.acceptWithWrongKey();
         co_await s.waitPeerEnd();
       }},
      {"not http",
       [](RelaySession& s) -> Task<void> {
         co_await s.readRequest();
         co_await s.sendRaw("SSH-2.0-nonsense\r\n\r\n");
         co_await s.waitPeerEnd();
       }},
  };
  for (const auto& [name, script] : cases) {
    TestRelay relay(script);
    auto [conn, err] = dial(relay);
    EXPECT_EQ(err.message(), "websocket: bad handshake") << name;
    EXPECT_FALSE(conn) << name;
  }
}

TEST_F(WebSocketTest, CompressionNegotiation) {
  struct Case {
    std::string extensions;
    std::string error;
  } cases[] = {
      {"permessage-deflate; server_no_context_takeover; client_no_context_takeover", ""},
      {"permessage-deflate; server_no_context_takeover", "websocket: invalid compression negotiation"},
      {"permessage-deflate", "websocket: invalid compression negotiation"},
      {"x-unknown-extension", ""},
  };
  for (const auto& c : cases) {
    TestRelay relay([ext = c.extensions](RelaySession& s) -> Task<void> {
      std::vector<std::string> headers{"Sec-WebSocket-Extensions: " + ext};
      if (Error failed = co_await s.acceptUpgrade(std::move(headers))) co_return;
      co_await s.waitPeerEnd();
    });
    auto [conn, err] = dial(relay);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.extensions;
  }
}

TEST_F(WebSocketTest, CompressedMessagesBothWays) {
  OutFrame compressed = dataFrame(test::kBinary, "");
  compressed.payload = deflateRaw("hello, compressed world");
  compressed.rsv1 = true;
  TestRelay relay([compressed](RelaySession& s) -> Task<void> {
    std::vector<std::string> headers{
        "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover"};
    if (Error failed = co_await s.acceptUpgrade(std::move(headers))) co_return;
    if (Error failed = co_await s.sendFrame(compressed)) co_return;
    co_await s.waitPeerEnd();
  });
  auto conn = dialOk(relay);
  ASSERT_TRUE(conn);
  auto [msg, err] = read(*conn);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(textOf(msg.payload), "hello, compressed world");
  const Bytes up = bytesOf(std::string(5000, 'z'));
  ASSERT_FALSE(write(*conn, up));
  ASSERT_FALSE(writeFramed(*conn, up));
  const auto frames = framesWhen(relay, 2);
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& f : frames) {
    EXPECT_TRUE(f.rsv1);
    EXPECT_LT(f.payload.size(), up.size());
    EXPECT_EQ(inflateRaw(f.payload), std::string(5000, 'z'));
  }
}

TEST_F(WebSocketTest, HandshakeBudgetEndsASilentRelay) {
  const std::vector<ScriptCase> cases{
      {"no TLS", [](RelaySession& s) -> Task<void> { co_await s.waitPeerEnd(); }},
      {"no upgrade answer",
       [](RelaySession& s) -> Task<void> {
         if (Error failed = co_await s.readRequest()) co_return;
         co_await s.waitPeerEnd();
       }},
      {"refusal without end",
       [](RelaySession& s) -> Task<void> {
         // A body with no length: the client drains until the budget is spent.
         co_await s.readRequest();
         co_await s.sendRaw("HTTP/1.1 403 Forbidden\r\n\r\npartial");
         co_await s.waitPeerEnd();
       }},
  };
  for (const auto& [name, script] : cases) {
    TestRelay relay(script);
    const auto start = std::chrono::steady_clock::now();
    auto [conn, err] = dial(relay, "token=abc", 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err) << name;
    if (name == "refusal without end") {
      EXPECT_EQ(err.message(), "websocket: bad handshake");
    } else {
      EXPECT_THAT(err.message(), HasSubstr("i/o timeout")) << name;
    }
    EXPECT_GE(took, 300ms) << name;
  }
}

TEST_F(WebSocketTest, UntrustedOrMisnamedRelayFailsTheDial) {
  for (const auto cert :
       {test::CertKind::UntrustedCa, test::CertKind::SelfSigned, test::CertKind::WrongHost, test::CertKind::Expired}) {
    TestRelay relay(sendAfterUpgrade({}), {.cert = cert});
    auto [conn, err] = dial(relay);
    EXPECT_THAT(err.message(), StartsWith("tls: ")) << static_cast<int>(cert);
    // The query, which carries the token, is never part of an error.
    EXPECT_THAT(err.message(), Not(HasSubstr("abc")));
  }
  TestRelay old(sendAfterUpgrade({}), {.versions = test::TlsVersions::Tls11Only});
  auto [conn, err] = dial(old);
  EXPECT_THAT(err.message(), StartsWith("tls: "));
}

struct ReadCase {
  std::string name;
  std::vector<OutFrame> frames;
  std::string error;                       // of the read
  std::optional<std::uint16_t> replyCode;  // of the close frame the relay gets back; nullopt: none
  std::string replyReason;
  bool emptyReply = false;  // an empty close frame came back
};

OutFrame withBits(OutFrame f, bool rsv1, bool rsv2, bool rsv3) {
  f.rsv1 = rsv1;
  f.rsv2 = rsv2;
  f.rsv3 = rsv3;
  return f;
}

OutFrame rawClose(Bytes payload) {
  OutFrame f = dataFrame(test::kClose, "");
  f.payload = std::move(payload);
  return f;
}

TEST_F(WebSocketTest, ReadFailuresAndWhatTheRelayGetsBack) {
  OutFrame masked = dataFrame(test::kBinary, "m");
  masked.maskKey = std::array<std::uint8_t, 4>{1, 2, 3, 4};
  OutFrame bigPing = dataFrame(test::kPing, std::string(126, 'p'));
  OutFrame topBit = dataFrame(test::kBinary, "");
  topBit.length = OutFrame::Length::Bits64;
  topBit.declaredLength = std::uint64_t{1} << 63;
  OutFrame overflowing = dataFrame(test::kContinuation, "");
  overflowing.length = OutFrame::Length::Bits64;
  overflowing.declaredLength = 0x7ffffffffffffffaull;  // with the 10 bytes before it, past the signed 64-bit range
  const std::string longFault(200, 'x');
  const std::vector<ReadCase> cases{
      {"close 1000", {closeFrame(1000, "bye")}, "websocket: close 1000 (normal): bye", 1000, ""},
      {"close 1001", {closeFrame(1001)}, "websocket: close 1001 (going away)", 1001, ""},
      {"close 1008",
       {closeFrame(1008, "token revoked")},
       "websocket: close 1008 (policy violation): token revoked",
       1008,
       ""},
      {"close 4000", {closeFrame(4000, "app")}, "websocket: close 4000: app", 4000, ""},
      {"empty close", {closeFrame(std::nullopt)}, "websocket: close 1005 (no status)", std::nullopt, "", true},
      {"one-byte close", {rawClose({0x03})}, "websocket: close 1005 (no status)", std::nullopt, "", true},
      {"bad close code", {closeFrame(1005)}, "websocket: bad close code 1005", 1002, "bad close code 1005"},
      {"close code 5000", {closeFrame(5000)}, "websocket: bad close code 5000", 1002, "bad close code 5000"},
      {"bad utf8 reason",
       {rawClose({0x03, 0xe8, 0xff})},
       "websocket: invalid utf8 payload in close frame",
       1002,
       "invalid utf8 payload in close frame"},
      {"rsv bits",
       {withBits(dataFrame(test::kBinary, "x"), true, true, true)},
       "websocket: RSV1 set, RSV2 set, RSV3 set",
       1002,
       "RSV1 set, RSV2 set, RSV3 set"},
      {"control too long", {bigPing}, "websocket: len > 125 for control", 1002, "len > 125 for control"},
      {"fragmented control",
       {dataFrame(test::kPing, "p", false)},
       "websocket: FIN not set on control",
       1002,
       "FIN not set on control"},
      {"data before FIN",
       {dataFrame(test::kBinary, "a", false), dataFrame(test::kText, "b")},
       "websocket: data before FIN",
       1002,
       "data before FIN"},
      {"continuation after FIN",
       {dataFrame(test::kContinuation, "c")},
       "websocket: continuation after FIN",
       1002,
       "continuation after FIN"},
      {"bad opcode", {dataFrame(3, "")}, "websocket: bad opcode 3", 1002, "bad opcode 3"},
      {"masked", {masked}, "websocket: bad MASK", 1002, "bad MASK"},
      {"top bit length", {topBit}, "websocket: read limit exceeded", std::nullopt, ""},
      {"total that overflows",
       {dataFrame(test::kBinary, "0123456789", false), overflowing},
       "websocket: read limit exceeded",
       std::nullopt,
       ""},
      {"dropped", {}, "websocket: close 1006 (abnormal closure): unexpected EOF", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const bool drop = c.frames.empty();
    TestRelay relay([&c, drop](RelaySession& s) -> Task<void> {
      if (Error failed = co_await s.acceptUpgrade()) co_return;
      for (const auto& f : c.frames) {
        if (Error failed = co_await s.sendFrame(f)) co_return;
      }
      if (drop) {
        co_await s.closeTcp();
      } else {
        co_await s.waitPeerEnd();
      }
    });
    auto conn = dialOk(relay);
    ASSERT_TRUE(conn) << c.name;
    conn->setReadLimit(11'010'048);
    auto [msg, err] = read(*conn);
    EXPECT_EQ(err.message(), c.error) << c.name;
    conn->close();
    const auto log = relay.waitSession(0, [](const SessionLog& l) { return l.end != test::PeerEnd::Open; });
    ASSERT_TRUE(log) << c.name;
    std::vector<ReceivedFrame> closes;
    for (const auto& f : log->frames) {
      if (f.opcode == test::kClose) closes.push_back(f);
    }
    if (c.replyCode || c.emptyReply) {
      ASSERT_EQ(closes.size(), 1u) << c.name;
      EXPECT_EQ(closes[0].closeCode, c.replyCode) << c.name;
      EXPECT_EQ(closes[0].closeReason, c.replyReason) << c.name;
      if (c.emptyReply) {
        EXPECT_TRUE(closes[0].payload.empty()) << c.name;
      }
    } else {
      EXPECT_TRUE(closes.empty()) << c.name;
    }
  }
}

TEST_F(WebSocketTest, AllHeaderFaultsAreReportedTogether) {
  OutFrame everything = withBits(dataFrame(test::kPing, std::string(126, 'p'), false), true, true, true);
  everything.maskKey = std::array<std::uint8_t, 4>{9, 9, 9, 9};
  TestRelay relay(sendAfterUpgrade({everything}));
  auto conn = dialOk(relay);
  ASSERT_TRUE(conn);
  auto [msg, err] = read(*conn);
  const std::string fault = "RSV1 set, RSV2 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK";
  EXPECT_EQ(err.message(), "websocket: " + fault);
  const auto frames = framesWhen(relay, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].closeCode, 1002);
  EXPECT_EQ(frames[0].closeReason, fault);
}

TEST_F(WebSocketTest, InboundLimitEdges) {
  constexpr std::size_t kLimit = 11'010'048;
  const std::string exact(kLimit, 'e');
  TestRelay relay([&exact](RelaySession& s) -> Task<void> {
    if (Error failed = co_await s.acceptUpgrade()) co_return;
    // Exactly at the limit, in one frame and in fragments; then one byte over.
    if (Error failed = co_await s.sendFrame(dataFrame(test::kBinary, exact))) co_return;
    if (Error failed =
            co_await s.sendFrame(dataFrame(test::kBinary, std::string_view(exact).substr(0, kLimit - 10), false))) {
      co_return;
    }
    if (Error failed = co_await s.sendFrame(dataFrame(test::kContinuation, std::string(10, 'f')))) co_return;
    // Only the header of the over-limit message: the client must refuse it there.
    OutFrame over = dataFrame(test::kBinary, "!");
    over.declaredLength = kLimit + 1;
    if (Error failed = co_await s.sendFrame(over)) co_return;
    co_await s.waitPeerEnd();
  });
  auto conn = dialOk(relay);
  ASSERT_TRUE(conn);
  conn->setReadLimit(kLimit);
  for (int i = 0; i < 2; ++i) {
    auto [msg, err] = read(*conn);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(msg.payload.size(), kLimit);
  }
  auto [msg, err] = read(*conn);
  EXPECT_EQ(err.message(), "websocket: read limit exceeded");
  const auto frames = framesWhen(relay, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].closeCode, 1009);
  EXPECT_EQ(frames[0].closeReason, "");
}

TEST_F(WebSocketTest, FragmentsWithPingsBetweenAreJoined) {
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(test::patternByte(i));
  std::vector<OutFrame> frames;
  for (std::size_t off = 0; off < big.size(); off += 65'536) {
    const bool last = off + 65'536 >= big.size();
    frames.push_back(
        dataFrame(off == 0 ? test::kText : test::kContinuation, std::string_view(big).substr(off, 65'536), last));
    if (!last) frames.push_back(dataFrame(test::kPing, "p" + std::to_string(off)));
  }
  TestRelay relay(sendAfterUpgrade(frames));
  auto conn = dialOk(relay);
  ASSERT_TRUE(conn);
  auto [msg, err] = read(*conn);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(msg.opcode, 1);
  EXPECT_TRUE(textOf(msg.payload) == big);
  const auto got = framesWhen(relay, 15);
  ASSERT_EQ(got.size(), 15u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].opcode, test::kPong);
    EXPECT_TRUE(got[i].masked);
    EXPECT_EQ(got[i].text(), "p" + std::to_string(i * 65'536));
  }
}

TEST_F(WebSocketTest, WritesAreMaskedFramesOfAtMost64KiB) {
  Bytes big(65'537);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = test::patternByte(i);
  const Bytes sizes[] = {Bytes{}, Bytes{'h', 'i'}, Bytes(125, 1), Bytes(126, 2), Bytes(65'535, 3), Bytes(65'536, 7)};
  for (const bool framed : {false, true}) {
    SCOPED_TRACE(framed ? "framed in place" : "copied");
    const auto send = [&](WsConn& c, std::span<const std::uint8_t> data) {
      return framed ? writeFramed(c, data) : write(c, data);
    };
    TestRelay relay(sendAfterUpgrade({}));
    auto conn = dialOk(relay);
    ASSERT_TRUE(conn);
    for (const Bytes& one : sizes) ASSERT_FALSE(send(*conn, one));
    ASSERT_FALSE(send(*conn, big));
    const std::size_t n = std::size(sizes);
    const auto frames = framesWhen(relay, n + 2);
    ASSERT_EQ(frames.size(), n + 2);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(frames[i].payload, sizes[i]) << "message " << i;
      EXPECT_TRUE(frames[i].fin);
      EXPECT_EQ(frames[i].opcode, test::kBinary);
    }
    EXPECT_EQ(frames[n].opcode, test::kBinary);
    EXPECT_FALSE(frames[n].fin);
    EXPECT_EQ(frames[n].payload.size(), 65'536u);
    EXPECT_EQ(frames[n + 1].opcode, test::kContinuation);
    EXPECT_TRUE(frames[n + 1].fin);
    Bytes joined = frames[n].payload;
    joined.insert(joined.end(), frames[n + 1].payload.begin(), frames[n + 1].payload.end());
    EXPECT_EQ(joined, big);
    for (const auto& f : frames) {
      EXPECT_TRUE(f.masked);
      EXPECT_FALSE(f.rsv1 || f.rsv2 || f.rsv3);
    }
  }
}

TEST_F(WebSocketTest, WritesFailForGoodAfterCloseSentOrAFailedWrite) {
  TestRelay relay(sendAfterUpgrade({closeFrame(1000)}));
  auto conn = dialOk(relay);
  ASSERT_TRUE(conn);
  auto [msg, err] = read(*conn);
  EXPECT_EQ(err.message(), "websocket: close 1000 (normal)");
  EXPECT_EQ(write(*conn, Bytes{1}).message(), "websocket: close sent");
  EXPECT_EQ(write(*conn, Bytes{2}).message(), "websocket: close sent");
  EXPECT_EQ(framesWhen(relay, 1).size(), 1u);

  // A relay that resets: the first failed write's error comes back on every later write.
  // It resets once the client's first message is in, so the dial itself has completed.
  TestRelay resetting([](RelaySession& s) -> Task<void> {
    if (Error failed = co_await s.acceptUpgrade()) co_return;
    co_await s.readFrame();
    s.reset();
  });
  auto doomed = dialOk(resetting);
  ASSERT_TRUE(doomed);
  ASSERT_FALSE(write(*doomed, Bytes{0}));
  ASSERT_TRUE(resetting.waitSession(0, [](const SessionLog& l) { return l.scriptDone; }));
  Error first;
  const Bytes chunk(65'536, 1);
  for (int i = 0; i < 100 && !first; ++i) first = write(*doomed, chunk);
  ASSERT_TRUE(first);
  EXPECT_EQ(write(*doomed, chunk).message(), first.message());
  EXPECT_EQ(write(*doomed, Bytes{1}).message(), first.message());
}

TEST_F(WebSocketTest, CloseSendsNoCloseFrameAndFailsAPendingRead) {
  TestRelay relay(sendAfterUpgrade({}));
  auto conn = dialOk(relay);
  ASSERT_TRUE(conn);
  std::optional<Error> readErr;
  asio::co_spawn(io_, conn->readMessage(),
                 [&](std::exception_ptr, std::pair<WsMessage, Error> r) { readErr = r.second; });
  io_.poll();
  conn->close();
  ASSERT_TRUE(test::runUntil(io_, [&] { return readErr.has_value(); }));
  EXPECT_TRUE(*readErr);
  const auto log = relay.waitSession(0, [](const SessionLog& l) { return l.end != test::PeerEnd::Open; });
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->frames.empty());
  EXPECT_EQ(log->end, test::PeerEnd::CloseAlert);
}

}  // namespace
}  // namespace qm
