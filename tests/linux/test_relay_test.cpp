#include "support/test_relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_connect.hpp"

namespace qm::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A client frame header and payload, masked with key (written here, not by the relay's encoder).
Bytes maskedFrame(Bytes header, const Bytes& payload, std::array<std::uint8_t, 4> key) {
  header.insert(header.end(), key.begin(), key.end());
  for (std::size_t i = 0; i < payload.size(); ++i) header.push_back(payload[i] ^ key[i % 4]);
  return header;
}

// The sample request of RFC 6455, section 1.3.
const std::string kRequest =
    "GET /qm/ws/tunnel?token=a&b HTTP/1.1\r\n"
    "Host: localhost\r\n"
    "User-Agent: test-client/1.0\r\n"
    "Connection: Upgrade\r\n"
    "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "Upgrade: websocket\r\n"
    "\r\n";
const std::string kRfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

class RelayTest : public ::testing::Test {
 protected:
  std::unique_ptr<ByteStream> connectTo(const TestRelay& relay) {
    EXPECT_FALSE(relay.error()) << relay.error().message();
    auto [stream, err] = runTask(io_, test::connectTls(io_.get_executor(), "localhost", relay.portText(),
                                                       std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_FALSE(err) << err.message();
    return std::move(stream);
  }

  void send(ByteStream& s, const Bytes& data) { EXPECT_FALSE(runTask(io_, s.writeAll(asio::buffer(data)))); }

  Bytes readN(ByteStream& s, std::size_t n) {
    auto task = [](ByteStream& s, std::size_t n) -> Task<Bytes> {
      Bytes out(n);
      std::size_t got = 0;
      while (got < n) {
        const ReadResult r = co_await s.readSome(asio::buffer(out.data() + got, n - got));
        if (r.err) break;
        got += r.n;
      }
      out.resize(got);
      co_return out;
    };
    return runTask(io_, task(s, n));
  }

  // Reads through the empty line that ends a response head.
  std::string readHead(ByteStream& s) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const Bytes b = readN(s, 1);
      if (b.empty()) break;
      head.push_back(static_cast<char>(b[0]));
    }
    return head;
  }

  asio::io_context io_;
};

TEST(RelayFrames, EncodeFollowsRfcExamples) {
  const Bytes hello = bytes("Hello");
  Bytes p256(256, 0x11), p64k(65536, 0x22);
  struct Case {
    const char* name;
    OutFrame frame;
    Bytes header;  // the encoding is header followed by the payload as given
    Bytes payload;
  } cases[] = {
      {"unmasked text", dataFrame(kText, "Hello"), {0x81, 0x05}, hello},
      {"first fragment", dataFrame(kText, "Hel", false), {0x01, 0x03}, bytes("Hel")},
      {"16-bit length", {.payload = p256}, {0x82, 0x7e, 0x01, 0x00}, p256},
      {"64-bit length", {.payload = p64k}, {0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}, p64k},
      {"forced 64-bit form",
       {.payload = hello, .length = OutFrame::Length::Bits64},
       {0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0, 5},
       hello},
      {"declared length",
       {.payload = hello, .declaredLength = 0x8000000000000000ull},
       {0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0},
       hello},
      {"RSV bits", {.rsv1 = true, .rsv2 = true, .rsv3 = true}, {0xf2, 0x00}, {}},
      {"ping", {.opcode = kPing, .payload = hello}, {0x89, 0x05}, hello},
      {"close with code", closeFrame(1000, "bye"), {0x88, 0x05, 0x03, 0xe8}, bytes("bye")},
      {"empty close", closeFrame(std::nullopt), {0x88, 0x00}, {}},
      {"masked (RFC 6455, 5.7)",
       {.opcode = kText, .payload = hello, .maskKey = {{0x37, 0xfa, 0x21, 0x3d}}},
       {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d},
       {0x7f, 0x9f, 0x4d, 0x51, 0x58}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeFrame(c.frame), concat({c.header, c.payload}));
  }
}

TEST_F(RelayTest, RecordsTheRequestExactlyAndReadsFramesAfterIt) {
  TestRelay relay([](RelaySession& s) -> Task<void> {
    std::vector<std::string> extra = {"Sec-WebSocket-Extensions: permessage-deflate"};
    if (auto err = co_await s.acceptUpgrade(std::move(extra))) co_return;
    co_await s.waitPeerEnd();
  });
  auto stream = connectTo(relay);
  ASSERT_TRUE(stream);
  // Split inside the closing empty line, and the first frame in the same write as the head's end.
  const std::size_t cut = kRequest.size() - 3;
  send(*stream, bytes(kRequest.substr(0, cut)));
  const Bytes firstFrame = {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
  send(*stream, concat({bytes(kRequest.substr(cut)), firstFrame}));

  const std::string head = readHead(*stream);
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
                kRfcAccept + "\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n");

  const auto log = relay.waitSession(0, [](const SessionLog& l) { return l.frames.size() == 1; });
  ASSERT_TRUE(log);
  EXPECT_EQ(log->request, kRequest);
  EXPECT_EQ(log->requestLine, "GET /qm/ws/tunnel?token=a&b HTTP/1.1");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "localhost"},           {"User-Agent", "test-client/1.0"},
      {"Connection", "Upgrade"},       {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
      {"Sec-WebSocket-Version", "13"}, {"Upgrade", "websocket"},
  };
  EXPECT_EQ(log->headers, headers);
  EXPECT_EQ(log->header("SEC-WEBSOCKET-KEY"), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(log->header("Origin"), std::nullopt);
  EXPECT_EQ(log->sni, "localhost");
  EXPECT_EQ(log->frames[0].text(), "Hello");
  EXPECT_TRUE(log->frames[0].masked);
}

TEST_F(RelayTest, UnmasksAndRecordsEveryFrameForm) {
  TestRelay relay([](RelaySession& s) -> Task<void> {
    if (auto err = co_await s.acceptUpgrade()) co_return;
    co_await s.waitPeerEnd();
  });
  auto stream = connectTo(relay);
  ASSERT_TRUE(stream);
  send(*stream, bytes(kRequest));
  readHead(*stream);

  const std::array<std::uint8_t, 4> key = {0xa1, 0xb2, 0xc3, 0xd4};
  Bytes p256(256), p64k(65536);
  for (std::size_t i = 0; i < p256.size(); ++i) p256[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < p64k.size(); ++i) p64k[i] = static_cast<std::uint8_t>(i * 7);
  struct Expected {
    Bytes wire;
    std::uint8_t opcode;
    bool fin, rsv1, rsv2, rsv3, masked;
    Bytes payload;
    std::optional<std::uint16_t> closeCode = {};
    std::string closeReason = {};
  } frames[] = {
      {maskedFrame({0x82, 0xfe, 0x01, 0x00}, p256, key), kBinary, true, false, false, false, true, p256},
      {maskedFrame({0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 0}, p64k, key), kBinary, true, false, false, false, true, p64k},
      {{0x01, 0x03, 'H', 'e', 'l'}, kText, false, false, false, false, false, bytes("Hel")},
      {maskedFrame({0x80, 0x82}, bytes("lo"), key), kContinuation, true, false, false, false, true, bytes("lo")},
      {maskedFrame({0xf9, 0x80}, {}, key), kPing, true, true, true, true, true, {}},
      {maskedFrame({0x88, 0x85}, {0x03, 0xe8, 'b', 'y', 'e'}, key),
       kClose,
       true,
       false,
       false,
       false,
       true,
       {0x03, 0xe8, 'b', 'y', 'e'},
       1000,
       "bye"},
      {maskedFrame({0x88, 0x81}, {0x03}, key), kClose, true, false, false, false, true, {0x03}},
  };
  Bytes wire;
  for (const auto& f : frames) wire.insert(wire.end(), f.wire.begin(), f.wire.end());
  send(*stream, wire);

  const std::size_t count = std::size(frames);
  const auto log = relay.waitSession(0, [&](const SessionLog& l) { return l.frames.size() == count; });
  ASSERT_TRUE(log);
  EXPECT_EQ(log->framesRead, count);
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const ReceivedFrame& got = log->frames[i];
    const Expected& want = frames[i];
    EXPECT_EQ(got.opcode, want.opcode);
    EXPECT_EQ(got.fin, want.fin);
    EXPECT_EQ(got.rsv1, want.rsv1);
    EXPECT_EQ(got.rsv2, want.rsv2);
    EXPECT_EQ(got.rsv3, want.rsv3);
    EXPECT_EQ(got.masked, want.masked);
    EXPECT_EQ(got.payload, want.payload);
    EXPECT_EQ(got.closeCode, want.closeCode);
    EXPECT_EQ(got.closeReason, want.closeReason);
  }
}

TEST_F(RelayTest, AnswersTheUpgradeAsScripted) {
  struct Case {
    const char* name;
    RelayScript script;
    std::string head;  // the whole response, body included
  } cases[] = {
      {"wrong accept value",
       [](RelaySession& s) -> Task<void> {
         if (auto err = co_await s.acceptWithWrongKey()) co_return;
         co_await s.waitPeerEnd();
       },
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           websocketAccept("dGhlIHNhbXBsZSBub25jZQ==x") + "\r\n\r\n"},
      {"refusal",
       [](RelaySession& s) -> Task<void> {
         std::vector<std::string> extra = {"Connection: close"};
         if (auto err = co_await s.refuseUpgrade(403, "bad token", std::move(extra))) co_return;
         co_await s.waitPeerEnd();
       },
       "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 9\r\n\r\nbad token"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay(c.script);
    auto stream = connectTo(relay);
    ASSERT_TRUE(stream);
    send(*stream, bytes(kRequest));
    const Bytes reply = readN(*stream, c.head.size());
    EXPECT_EQ(std::string(reply.begin(), reply.end()), c.head);
  }
}

TEST_F(RelayTest, EchoScriptReturnsDataAnswersPingsAndCloses) {
  TestRelay relay(echoScript());
  auto stream = connectTo(relay);
  ASSERT_TRUE(stream);
  send(*stream, bytes(kRequest));
  readHead(*stream);
  const std::array<std::uint8_t, 4> key = {1, 2, 3, 4};

  send(*stream, maskedFrame({0x82, 0x83}, bytes("abc"), key));
  EXPECT_EQ(readN(*stream, 5), Bytes({0x82, 0x03, 'a', 'b', 'c'}));
  send(*stream, maskedFrame({0x89, 0x82}, bytes("hi"), key));
  EXPECT_EQ(readN(*stream, 4), Bytes({0x8a, 0x02, 'h', 'i'}));
  send(*stream, maskedFrame({0x88, 0x83}, {0x03, 0xe9, 'x'}, key));
  EXPECT_EQ(readN(*stream, 4), Bytes({0x88, 0x02, 0x03, 0xe9}));
  std::uint8_t buf[1];
  EXPECT_TRUE(runTask(io_, stream->readSome(asio::buffer(buf))).err.isEof());
}

TEST_F(RelayTest, SinkSourceScriptSendsThePatternAndCountsWhatArrives) {
  constexpr std::size_t kTotal = 200'000, kMessage = 65'536;
  TestRelay relay(sinkSourceScript(kTotal, kMessage));
  auto stream = connectTo(relay);
  ASSERT_TRUE(stream);
  send(*stream, bytes(kRequest));
  readHead(*stream);

  const std::array<std::uint8_t, 4> key = {9, 8, 7, 6};
  send(*stream, concat({maskedFrame({0x82, 0x83}, bytes("abc"), key), maskedFrame({0x82, 0x82}, bytes("de"), key)}));

  std::uint64_t offset = 0;
  while (offset < kTotal) {
    const std::size_t n = std::min<std::uint64_t>(kMessage, kTotal - offset);
    const Bytes header = readN(*stream, n > 0xffff ? 10 : 4);
    const Bytes expected = n > 0xffff
                               ? Bytes{0x82, 0x7f, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(n >> 16), 0, 0}
                               : Bytes{0x82, 0x7e, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    ASSERT_EQ(header, expected) << "at " << offset;
    const Bytes payload = readN(*stream, n);
    ASSERT_EQ(payload.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(payload[i], patternByte(offset + i)) << "at " << offset + i;
    offset += n;
  }

  const auto log = relay.waitSession(0, [](const SessionLog& l) { return l.framesRead == 2; });
  ASSERT_TRUE(log);
  EXPECT_EQ(log->payloadBytesRead, 5u);
  EXPECT_TRUE(log->frames.empty());
}

TEST_F(RelayTest, TriggersReleaseWaitingScripts) {
  TestRelay relay([](RelaySession& s) -> Task<void> {
    co_await s.waitTrigger("send");
    if (auto err = co_await s.startTls()) co_return;
    if (auto err = co_await s.sendRaw("now")) co_return;
    co_await s.waitPeerEnd();
  });
  // The script waits before TLS, so the handshake cannot complete until the trigger.
  std::optional<std::pair<std::unique_ptr<ByteStream>, Error>> connected;
  // connectTls keeps references to its arguments until it completes.
  const std::string host = "localhost", port = relay.portText();
  asio::co_spawn(
      io_,
      test::connectTls(io_.get_executor(), host, port, std::chrono::steady_clock::now() + std::chrono::seconds(10)),
      [&](std::exception_ptr, std::pair<std::unique_ptr<ByteStream>, Error> r) { connected = std::move(r); });
  ASSERT_TRUE(runUntil(io_, [&] { return relay.sessionCount() == 1; }));
  runReady(io_);
  EXPECT_FALSE(connected);
  relay.fire("send");
  ASSERT_TRUE(runUntil(io_, [&] { return connected.has_value(); }));
  ASSERT_TRUE(connected->first) << connected->second.message();
  const Bytes got = readN(*connected->first, 3);
  EXPECT_EQ(std::string(got.begin(), got.end()), "now");
}

TEST_F(RelayTest, ServesCredentialsWrittenToFiles) {
  const TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const std::filesystem::path dir = temp.path();
  ASSERT_FALSE(writeTestCertFiles(dir.string()));
  auto slurp = [&](const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  RelayOptions options;
  options.cert = CertKind::SelfSigned;  // overridden by the files' credentials
  options.credentials = {slurp("cert.pem"), slurp("key.pem")};
  const std::string caPem = slurp("ca.pem");
  EXPECT_EQ(caPem, testCaPem());

  TestRelay relay(
      [](RelaySession& s) -> Task<void> {
        if (auto err = co_await s.startTls()) co_return;
        co_await s.waitPeerEnd();
      },
      options);
  EXPECT_TRUE(connectTo(relay));
}

TEST_F(RelayTest, FixedPortThatIsTakenIsReportedNotHidden) {
  TestRelay first(echoScript());
  ASSERT_FALSE(first.error());
  TestRelay second(echoScript(), {.port = first.port()});
  EXPECT_EQ(second.error().message(), "listen tcp 127.0.0.1:" + first.portText() + ": bind: Address already in use");
}

}  // namespace
}  // namespace qm::test
