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
#include "support/temp_dir.hpp"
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

// ThreadSanitizer's shadow memory grows with the client's threads and the
// pages it touches, so its resident size says nothing about what the client
// holds there: the memory bounds are checked in the other builds, the flow
// checks in all of them.
#if defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeMeansHeld = false;
#else
constexpr bool kResidentSizeMeansHeld = true;
#endif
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

  // A tunnel through a relay of options fails in the dial's TLS step for
  // cause, and not a byte reaches the relay after its side of the handshake
  // (with TLS 1.3, that is before the client has checked the certificate).
  void expectRefusedInTls(int localPort, const RelayOptions& options, const std::string& cause) {
    auto received = std::make_shared<std::atomic<std::size_t>>(0);
    auto relay = startRelay(
        [received](RelaySession& s) -> Task<void> {
          if (Error failed = co_await s.startTls()) co_return;
          for (;;) {
            const auto bytes = co_await s.readRaw();
            if (bytes.empty()) co_return;
            *received += bytes.size();
          }
        },
        options);
    const int closedBefore = countMessages(client_->err(), "本地连接已关闭");
    LocalApp app(localPort);
    const std::string label = app.label();
    EXPECT_TRUE(app.waitEnd());
    ASSERT_TRUE(waitLine("本地连接已关闭", closedBefore + 1));
    const auto lines = tunnelLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], "隧道连接失败 [" + label + "]: " + cause);
    EXPECT_EQ(lines.back(), "本地连接已关闭: " + label);
    const auto log =
        relay->waitSession(0, [](const SessionLog& l) { return l.end != PeerEnd::Open || !l.tlsError.empty(); });
    ASSERT_TRUE(log);
    EXPECT_EQ(*received, 0u);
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
  if (kResidentSizeMeansHeld) {
    EXPECT_LT(stalled, idle + 24 * kMiB);
  }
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
  if (kResidentSizeMeansHeld) {
    EXPECT_LT(stalled, idle + 16 * kMiB);
  }
  // A stall far inside the relay connection's bound on unacknowledged data
  // (net/keep_alive.hpp) keeps the tunnel: its window stays shut a while.
  std::this_thread::sleep_for(std::chrono::seconds(20));  // inside LocalApp's 30 s send time-out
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

// Every certificate a browser would refuse, and a server stuck below TLS 1.2,
// fail the dial in its TLS step: the relay never sees a request, so the token
// never leaves. The causes are those of each build's TLS stack: OpenSSL's
// verify errors, or the client's words for the Windows chain and policy
// statuses and its own checks.
TEST_P(FaultProcess, UntrustworthyRelaysFailTheDial) {
  struct Case {
    std::string name;
    RelayOptions options;
    std::string linuxCause, wineCause;
  };
  const std::string kVerify = "tls: certificate verify failed: ";
  const std::string kWrongHost = "certificate is not valid for host localhost";
  const std::string kUnknownAuthority = "certificate signed by unknown authority";
  const std::string kWeakSignature = "certificate is signed with a weak hash (MD5 or SHA-1)";
  const std::vector<Case> cases{
      {"wrong name", {.cert = CertKind::WrongHost}, kVerify + "hostname mismatch", kVerify + kWrongHost},
      {"name in the CN only", {.cert = CertKind::CnOnly}, kVerify + "hostname mismatch", kVerify + kWrongHost},
      {"CN matches, subjectAltName does not",
       {.cert = CertKind::SanOtherName},
       kVerify + "hostname mismatch",
       kVerify + kWrongHost},
      {"expired",
       {.cert = CertKind::Expired},
       kVerify + "certificate has expired",
       kVerify + "certificate has expired or is not yet valid"},
      {"not yet valid",
       {.cert = CertKind::NotYetValid},
       kVerify + "certificate is not yet valid",
       kVerify + "certificate has expired or is not yet valid"},
      {"self-signed", {.cert = CertKind::SelfSigned}, kVerify + "self-signed certificate", kVerify + kUnknownAuthority},
      {"untrusted issuer",
       {.cert = CertKind::UntrustedCa},
       kVerify + "unable to get local issuer certificate",
       kVerify + kUnknownAuthority},
      {"untrusted issuer with the trusted CA's name",
       {.cert = CertKind::ImpostorCa},
       kVerify + "unable to get local issuer certificate",
       kVerify + kUnknownAuthority},
      {"intermediate not sent",
       {.cert = CertKind::IntermediateNotSent},
       kVerify + "unable to get local issuer certificate",
       kVerify + kUnknownAuthority},
      {"clientAuth only",
       {.cert = CertKind::ClientAuthOnly},
       kVerify + "unsuitable certificate purpose",
       kVerify + "certificate is not valid for server authentication"},
      {"leaf signed with SHA-1",
       {.cert = CertKind::Sha1Leaf},
       kVerify + "CA signature digest algorithm too weak",
       kVerify + kWeakSignature},
      {"intermediate signed with SHA-1",
       {.cert = CertKind::Sha1Intermediate},
       kVerify + "CA signature digest algorithm too weak",
       kVerify + kWeakSignature},
      {"leaf signed with MD5",
       {.cert = CertKind::Md5Leaf},
       kVerify + "CA signature digest algorithm too weak",
       kVerify + kWeakSignature},
      {"issuer that is no CA",
       {.cert = CertKind::CaFalseIssuer},
       kVerify + "invalid CA certificate",
       kVerify + "issuer certificate is not a CA, or the chain exceeds its path length"},
      // OpenSSL refuses the server's version in the handshake; Schannel under
      // wine completes it, and the client refuses the version it got.
      {"TLS 1.1 only",
       {.versions = TlsVersions::Tls11Only},
       "tls: tlsv1 alert protocol version",
       "tls: protocol version not supported"},
      {"TLS 1.0 only",
       {.versions = TlsVersions::Tls10Only},
       "tls: tlsv1 alert protocol version",
       "tls: protocol version not supported"},
  };
  startClient(kLocalPort + 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusedInTls(kLocalPort + 5, c.options, client().isWine() ? c.wineCause : c.linuxCause);
  }
  // The refusals are of those relays, not of every relay: the same client
  // still reaches one it trusts, with or without an intermediate, and sends
  // it the request.
  for (const CertKind trusted : {CertKind::Localhost, CertKind::ViaIntermediate}) {
    SCOPED_TRACE(certKindName(trusted));
    auto relay =
        startRelay([](RelaySession& s) -> Task<void> { co_await s.refuseUpgrade(403, "no"); }, {.cert = trusted});
    LocalApp app(kLocalPort + 5);
    EXPECT_TRUE(app.waitEnd());
    ASSERT_TRUE(waitLine("本地连接已关闭: " + app.label()));
    const auto lines = tunnelLines();
    EXPECT_EQ(lines[lines.size() - 2], "隧道连接失败 [" + app.label() + "]: websocket: bad handshake");
    const auto log = relay->waitSession(0, [](const SessionLog& l) { return !l.request.empty(); });
    ASSERT_TRUE(log);
    EXPECT_THAT(log->request, StartsWith("GET /qm/ws/tunnel?token=" + std::string(kToken) + " HTTP/1.1\r\n"));
  }
}

// A system's OpenSSL configuration may lower the security level for every
// program, and with it OpenSSL's own refusal of weak signatures: the Linux
// client refuses them all the same.
TEST_P(FaultProcess, WeakSignaturesStayRefusedWhenTheSystemAllowsThem) {
  if (client().isWine()) GTEST_SKIP() << "the setting is OpenSSL's";
  TempDir dir;
  const std::string conf = dir.path() + "/openssl.cnf";
  ASSERT_TRUE(std::ofstream(conf) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                                     "system_default = defaults\n[defaults]\nCipherString = DEFAULT:@SECLEVEL=0\n");
  client_ = startProcess({"--token", std::string(kToken), "--local-port", std::to_string(kLocalPort + 7)},
                         {.extraEnv = {"OPENSSL_CONF=" + conf}});
  ASSERT_TRUE(client_->waitForErr("     端口: " + std::to_string(kLocalPort + 7) + "\n", client().startBound()))
      << client_->err();
  for (const CertKind kind : {CertKind::Sha1Leaf, CertKind::Sha1Intermediate, CertKind::Md5Leaf}) {
    SCOPED_TRACE(certKindName(kind));
    expectRefusedInTls(kLocalPort + 7, {.cert = kind},
                       "tls: certificate verify failed: CA signature digest algorithm too weak");
  }
}

INSTANTIATE_TEST_SUITE_P(, FaultProcess, ::testing::ValuesIn(clientBuilds()), clientBuildName);

}  // namespace
}  // namespace qm::test
