// The client as a process under faults: a relay that resets, stalls or stops
// reading or asks to renegotiate, a local application that resets or stops
// reading, and relays whose certificates or TLS versions must not be accepted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "e2e/client_fixture.hpp"
#include "e2e/process_env.hpp"
#include "support/child_process.hpp"
#include "support/local_app.hpp"
#include "support/log_lines.hpp"
#include "support/test_relay.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int kLocalPort = 6100;
constexpr std::string_view kToken = "fault-s3cr3t";

// Polls count until it has not moved for a while: the flow it counts is
// blocked. Only used to pick when to measure, never to decide a result.
void waitStalled(const std::function<std::uint64_t()>& count) {
  std::uint64_t last = count();
  for (int still = 0, rounds = 0; still < 10 && rounds < 200; ++rounds) {
    std::this_thread::sleep_for(100ms);
    const std::uint64_t now = count();
    still = now == last ? still + 1 : 0;
    last = now;
  }
}

class FaultProcess : public ClientProcessTest {
 protected:
  void startClient(int port) { launchClient(std::string(kToken), port); }

  void TearDown() override {
    if (client_) {
      EXPECT_THAT(client_->err(), Not(HasSubstr("s3cr3t")));
    }
  }
};

// A reset in the middle of a message: what came before is delivered, the
// partial message is not, and the reset is logged in the system's words.
TEST_P(FaultProcess, RelayResetInTheMiddleOfAMessage) {
  auto relay = startRelay([](RelaySession& s) -> Task<void> {
    if (Error failed = co_await s.acceptUpgrade()) co_return;
    if (Error failed = co_await s.sendFrame(dataFrame(kBinary, "whole"))) co_return;
    OutFrame partial = dataFrame(kBinary, std::string(500, 'p'));
    partial.declaredLength = 1000;
    if (Error failed = co_await s.sendFrame(partial)) co_return;
    co_await s.waitTrigger("reset");
    s.reset();
  });
  startClient(kLocalPort);
  LocalApp app(kLocalPort);
  const std::string label = app.label();
  EXPECT_EQ(app.readText(5), "whole");
  relay->fire("reset");
  EXPECT_EQ(app.readText(1), "");  // the end, with nothing of the partial message
  ASSERT_TRUE(waitLine("本地连接已关闭: " + label));
  const auto lines = tunnelLines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  const auto reset = AllOf(StartsWith("隧道异常 [" + label + "]: WS读取错误: read tcp 127.0.0.1:"),
                           HasSubstr("->127.0.0.1:" + std::to_string(kRelayPort) + ": Connection reset by peer"));
  if (client().isWine()) {
    // Wine's server can take the reset's pending error off the socket before
    // the client's read does, which then finds an end of stream.
    EXPECT_THAT(lines[2], AnyOf(reset, "隧道异常 [" + label +
                                           "]: WS读取错误: websocket: close 1006 (abnormal closure): unexpected EOF"));
  } else {
    EXPECT_THAT(lines[2], reset);
  }
  EXPECT_EQ(lines[3], "本地连接已关闭: " + label);
}

// A relay that asks for a TLS renegotiation loses the tunnel: the certificate
// under a tunnel never changes. What came before is delivered. The Windows
// client refuses the request itself; the Linux client declines it and the
// relay, refused, ends the connection with a fatal alert.
TEST_P(FaultProcess, ARelayThatAsksToRenegotiateLosesTheTunnel) {
  auto relay = startRelay(
      [](RelaySession& s) -> Task<void> {
        if (Error failed = co_await s.sendFrame(dataFrame(kBinary, "before"))) co_return;
        co_await s.waitTrigger("renegotiate");
        if (Error failed = co_await s.requestRenegotiation()) co_return;
        co_await s.waitPeerEnd();
      },
      {.versions = TlsVersions::Tls12Only});
  startClient(kLocalPort + 6);
  LocalApp app(kLocalPort + 6);
  const std::string label = app.label();
  EXPECT_EQ(app.readText(6), "before");
  relay->fire("renegotiate");
  EXPECT_EQ(app.readText(1), "");
  ASSERT_TRUE(waitLine("本地连接已关闭: " + label));
  const auto lines = tunnelLines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[2], AllOf(StartsWith("隧道异常 [" + label + "]: WS读取错误: read tcp 127.0.0.1:"),
                              HasSubstr(client().isWine() ? ": tls: renegotiation not allowed"
                                                          : ": tls: sslv3 alert handshake failure")));
  EXPECT_EQ(lines[3], "本地连接已关闭: " + label);
}

// Half a frame and then silence keeps the tunnel open: data still flows up,
// and a local close tears it down at once, as a normal end.
TEST_P(FaultProcess, HalfAFrameThenSilenceKeepsTheTunnelOpen) {
  auto relay = startRelay([](RelaySession& s) -> Task<void> {
    if (Error failed = co_await s.acceptUpgrade()) co_return;
    OutFrame partial = dataFrame(kBinary, std::string(10, 'h'));
    partial.declaredLength = 100;
    if (Error failed = co_await s.sendFrame(partial)) co_return;
    co_await s.waitPeerEnd();
  });
  startClient(kLocalPort + 1);
  LocalApp app(kLocalPort + 1);
  const std::string label = app.label();
  ASSERT_TRUE(waitLine("隧道已建立"));
  ASSERT_TRUE(app.sendAll("after the half frame"));
  const auto log = relay->waitSession(0, [](const SessionLog& l) { return !l.frames.empty(); });
  ASSERT_TRUE(log);
  EXPECT_EQ(log->frames[0].text(), "after the half frame");
  EXPECT_EQ(countMessages(client_->err(), "本地连接已关闭"), 0);
  app.close();
  ASSERT_TRUE(waitLine("本地连接已关闭: " + label));
  EXPECT_EQ(countMessages(client_->err(), "隧道异常"), 0);
  EXPECT_TRUE(relay->waitSession(0, [](const SessionLog& l) { return l.end == PeerEnd::CloseAlert; }));
}

// The application's reset ends the tunnel; both connections close.
TEST_P(FaultProcess, LocalResetClosesBothConnections) {
  auto relay = startRelay(echoScript());
  startClient(kLocalPort + 2);
  LocalApp app(kLocalPort + 2);
  const std::string label = app.label();
  ASSERT_TRUE(app.sendAll("x"));
  EXPECT_EQ(app.readText(1), "x");
  app.reset();
  ASSERT_TRUE(waitLine("本地连接已关闭: " + label));
  const auto lines = tunnelLines();
  ASSERT_THAT(lines.size(), AnyOf(3u, 4u));
  if (lines.size() == 4) {
    EXPECT_THAT(lines[2], StartsWith("隧道异常 [" + label + "]: TCP读取错误: read tcp 127.0.0.1:"));
    EXPECT_THAT(lines[2], HasSubstr(": Connection reset by peer"));
  }
  EXPECT_EQ(lines.back(), "本地连接已关闭: " + label);
  EXPECT_TRUE(relay->waitSession(0, [](const SessionLog& l) { return l.end != PeerEnd::Open; }));
}

// What a flooding relay script has sent so far.
struct Source {
  std::atomic<std::uint64_t> sent{0};
};

// A flood from the relay into an application that does not read: the client
// holds at most one message, so its memory stays bounded and nothing is lost.
TEST_P(FaultProcess, FloodIntoAnApplicationThatStopsReading) {
  constexpr std::uint64_t kTotal = 64 * kMiB;
  constexpr std::size_t kMessage = kMiB;
  auto source = std::make_shared<Source>();
  auto relay = startRelay([source](RelaySession& s) -> Task<void> {
    if (Error failed = co_await s.acceptUpgrade()) co_return;
    co_await s.waitTrigger("send");
    for (std::uint64_t offset = 0; offset < kTotal; offset += kMessage) {
      OutFrame frame;
      frame.payload.resize(kMessage);
      for (std::size_t i = 0; i < kMessage; ++i) frame.payload[i] = patternByte(offset + i);
      if (Error failed = co_await s.sendFrame(frame)) co_return;
      source->sent += kMessage;
    }
    co_await s.waitPeerEnd();
  });
  startClient(kLocalPort + 3);
  LocalApp app(kLocalPort + 3);
  ASSERT_TRUE(waitLine("隧道已建立"));
  // Measured once the tunnel is up: the Windows exe loads its TLS and
  // certificate DLLs at the first dial, not at start.
  const std::size_t idle = residentBytes(client_->pid());
  relay->fire("send");
  waitStalled([&] { return source->sent.load(); });
  const std::size_t stalled = residentBytes(client_->pid());
  std::printf("flood downstream: relay sent %llu MiB before stalling; client RSS %zu KiB idle, %zu KiB stalled\n",
              static_cast<unsigned long long>(source->sent / kMiB), idle / 1024, stalled / 1024);
  EXPECT_LT(source->sent.load(), kTotal / 2);
  EXPECT_LT(stalled, idle + 24 * kMiB);
  // Reading again resumes the flow; every byte arrives, in order.
  const auto got = app.readExactly(kTotal);
  ASSERT_EQ(got.size(), kTotal);
  Digest expected;
  std::vector<std::uint8_t> chunk(kMessage);
  for (std::uint64_t offset = 0; offset < kTotal; offset += kMessage) {
    for (std::size_t i = 0; i < kMessage; ++i) chunk[i] = patternByte(offset + i);
    expected.add(chunk);
  }
  EXPECT_EQ(hexDigest(got), expected.hex());
  EXPECT_EQ(countMessages(client_->err(), "隧道异常"), 0);
}

// A flood from the application into a relay that does not read: the upstream
// pump blocks, the client's memory stays bounded, and the flow resumes.
TEST_P(FaultProcess, FloodIntoARelayThatStopsReading) {
  struct Sink {
    std::mutex mu;
    Digest digest;
    std::uint64_t bytes = 0;
    std::string hex;
  };
  auto sink = std::make_shared<Sink>();
  auto relay = startRelay([sink](RelaySession& s) -> Task<void> {
    if (Error failed = co_await s.acceptUpgrade()) co_return;
    s.stopRecordingFrames();
    co_await s.waitTrigger("read");
    for (;;) {
      auto [frame, err] = co_await s.readFrame();
      if (err) break;
      std::lock_guard lock(sink->mu);
      sink->bytes += frame.payload.size();
      sink->digest.add(frame.payload);
    }
    std::lock_guard lock(sink->mu);
    sink->hex = sink->digest.hex();
  });
  startClient(kLocalPort + 4);
  const auto data = randomBytes(64 * kMiB, 7);
  LocalApp app(kLocalPort + 4);
  ASSERT_TRUE(waitLine("隧道已建立"));
  // Measured once the tunnel is up: the Windows exe loads its TLS and
  // certificate DLLs at the first dial, not at start.
  const std::size_t idle = residentBytes(client_->pid());
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> sendOk{true};
  std::thread writer([&] {
    for (std::size_t off = 0; off < data.size() && sendOk; off += 64 * 1024) {
      if (!app.sendAll(std::span(data).subspan(off, 64 * 1024))) sendOk = false;
      written += 64 * 1024;
    }
  });
  waitStalled([&] { return written.load(); });
  const std::size_t stalled = residentBytes(client_->pid());
  std::printf("flood upstream: application wrote %llu MiB before stalling; client RSS %zu KiB idle, %zu KiB stalled\n",
              static_cast<unsigned long long>(written / kMiB), idle / 1024, stalled / 1024);
  EXPECT_LT(written.load(), data.size() / 2);
  EXPECT_LT(stalled, idle + 16 * kMiB);
  relay->fire("read");
  writer.join();
  EXPECT_TRUE(sendOk);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(sink->mu);
    return sink->bytes == data.size();
  }));
  app.close();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(sink->mu);
    return !sink->hex.empty();
  }));
  EXPECT_EQ(sink->hex, hexDigest(data));
  EXPECT_EQ(countMessages(client_->err(), "隧道异常"), 0);
}

// Every certificate the client must not trust, and a server stuck below TLS
// 1.2, fail the dial; the relay never sees a request. The causes are those of
// each build's TLS stack: OpenSSL's verify errors, or the client's words for
// the Windows chain and policy statuses.
TEST_P(FaultProcess, UntrustworthyRelaysFailTheDial) {
  struct Case {
    std::string name;
    RelayOptions options;
    std::string linuxCause, wineCause;
  };
  const std::vector<Case> cases{
      {"wrong name",
       {.cert = CertKind::WrongHost},
       "tls: certificate verify failed: hostname mismatch",
       "tls: certificate verify failed: certificate is not valid for host localhost"},
      {"expired",
       {.cert = CertKind::Expired},
       "tls: certificate verify failed: certificate has expired",
       "tls: certificate verify failed: certificate has expired or is not yet valid"},
      {"self-signed",
       {.cert = CertKind::SelfSigned},
       "tls: certificate verify failed: self-signed certificate",
       "tls: certificate verify failed: certificate signed by unknown authority"},
      {"untrusted issuer",
       {.cert = CertKind::UntrustedCa},
       "tls: certificate verify failed: unable to get local issuer certificate",
       "tls: certificate verify failed: certificate signed by unknown authority"},
      // OpenSSL refuses the server's version in the handshake; Schannel under
      // wine completes it, and the client refuses the version it got.
      {"TLS 1.1 only",
       {.versions = TlsVersions::Tls11Only},
       "tls: tlsv1 alert protocol version",
       "tls: protocol version not supported"},
  };
  startClient(kLocalPort + 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = startRelay([](RelaySession& s) -> Task<void> { co_await s.readRequest(); }, c.options);
    const int closedBefore = countMessages(client_->err(), "本地连接已关闭");
    LocalApp app(kLocalPort + 5);
    const std::string label = app.label();
    EXPECT_TRUE(app.waitEnd());
    ASSERT_TRUE(waitLine("本地连接已关闭", closedBefore + 1));
    const auto lines = tunnelLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2],
              "隧道连接失败 [" + label + "]: " + (client().isWine() ? c.wineCause : c.linuxCause));
    EXPECT_EQ(lines.back(), "本地连接已关闭: " + label);
    const auto log =
        relay->waitSession(0, [](const SessionLog& l) { return l.end != PeerEnd::Open || !l.tlsError.empty(); });
    ASSERT_TRUE(log);
    EXPECT_FALSE(log->tlsDone && !log->request.empty());
  }
  // The refusals are of those relays, not of every relay: the same client
  // still reaches one it trusts.
  auto relay = startRelay([](RelaySession& s) -> Task<void> { co_await s.refuseUpgrade(403, "no"); });
  LocalApp app(kLocalPort + 5);
  EXPECT_TRUE(app.waitEnd());
  ASSERT_TRUE(waitLine("本地连接已关闭: " + app.label()));
  const auto lines = tunnelLines();
  EXPECT_EQ(lines[lines.size() - 2], "隧道连接失败 [" + app.label() + "]: websocket: bad handshake");
}

INSTANTIATE_TEST_SUITE_P(, FaultProcess, ::testing::ValuesIn(clientBuilds()), clientBuildName);

}  // namespace
}  // namespace qm::test
