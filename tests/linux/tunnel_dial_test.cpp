// Dial failures of a tunnel, in process: a relay that stalls or sends a
// hostile answer ends the dial within the budget given, and no failure line
// ever shows the token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <chrono>
#include <string>

#include "platform/base/log.hpp"
#include "support/log_lines.hpp"
#include "support/run_task.hpp"
#include "support/test_relay.hpp"
#include "tunnel/tunnel.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kToken = "TOKEN-s3cr3t-value";

// An accepted loopback connection for the tunnel and the application's end of it.
struct LocalPair {
  std::unique_ptr<TcpConn> tcpConn;
  asio::ip::tcp::socket app;
};

LocalPair localPair(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket app(io);
  app.connect(acceptor.local_endpoint());
  return {std::make_unique<TcpConn>(acceptor.accept()), std::move(app)};
}

struct TunnelRun {
  std::vector<std::string> lines;
  std::string label;
  bool appSawEnd = false;
};

// Runs one tunnel with the given endpoint and budget to its end.
TunnelRun runOne(const std::string& endpoint, std::chrono::milliseconds budget) {
  asio::io_context io(1);
  LocalPair pair = localPair(io);
  TunnelRun run;
  run.label = pair.tcpConn->remoteText();
  ::testing::internal::CaptureStderr();
  runTask(io, handleConnection(std::move(pair.tcpConn), std::string(kToken),
                               TunnelSettings{.endpoint = endpoint, .dial = {.dialBudget = budget}, .dialer = {}}));
  flushOutput();
  run.lines = logMessages(::testing::internal::GetCapturedStderr());
  // The tunnel has closed the local connection: the application reads its end.
  std::uint8_t byte = 0;
  std::error_code ec;
  asio::read(pair.app, asio::buffer(&byte, 1), ec);
  run.appSawEnd = ec == asio::error::eof || ec == asio::error::connection_reset;
  return run;
}

std::string relayEndpoint(const TestRelay& relay) { return "wss://localhost:" + relay.portText() + "/qm/ws/tunnel"; }

struct DialCase {
  std::string name;
  RelayScript script;
  RelayOptions options;
  std::string failure;  // a regular expression for the failure line after "]: "
};

// Each relay fails the dial in a way of its own; the failure line is the only
// thing between arrival and close, and none of them shows the token.
TEST(TunnelDialFaults, EachFailureEndsTheTunnelWithOneLineAndNoToken) {
  const std::string hugeHead = "HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(1 << 20, 'a') + "\r\n\r\n";
  std::string manyHeaders = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  for (int i = 0; i < 10'000; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  manyHeaders += "\r\n";
  const std::vector<DialCase> cases{
      {"never starts TLS",
       [](RelaySession& s) -> Task<void> { co_await s.waitPeerEnd(); },
       {},
       "dial tcp 127\\.0\\.0\\.1:[0-9]+: i/o timeout"},
      {"never answers the upgrade",
       [](RelaySession& s) -> Task<void> {
         if (Error failed = co_await s.readRequest()) co_return;
         co_await s.waitPeerEnd();
       },
       {},
       "read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: i/o timeout"},
      {"head past 64 KiB",
       [&hugeHead](RelaySession& s) -> Task<void> {
         if (Error failed = co_await s.readRequest()) co_return;
         co_await s.sendRaw(hugeHead);
       },
       {},
       "websocket: bad handshake"},
      {"ten thousand headers",
       [&manyHeaders](RelaySession& s) -> Task<void> {
         if (Error failed = co_await s.readRequest()) co_return;
         co_await s.sendRaw(manyHeaders);
       },
       {},
       "websocket: bad handshake"},
      {"refused upgrade",
       [](RelaySession& s) -> Task<void> { co_await s.refuseUpgrade(403, "bad token"); },
       {},
       "websocket: bad handshake"},
      {"untrusted certificate",
       [](RelaySession& s) -> Task<void> { co_await s.startTls(); },
       {.cert = CertKind::UntrustedCa},
       "tls: certificate verify failed: .*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay(c.script, c.options);
    ASSERT_FALSE(relay.error()) << relay.error().message();
    const TunnelRun run = runOne(relayEndpoint(relay), 300ms);
    ASSERT_EQ(run.lines.size(), 3u) << ::testing::PrintToString(run.lines);
    EXPECT_EQ(run.lines[0], "收到本地连接: " + run.label);
    const std::string failPrefix = "隧道连接失败 [" + run.label + "]: ";
    EXPECT_THAT(run.lines[1], StartsWith(failPrefix));
    EXPECT_THAT(run.lines[1].substr(std::min(failPrefix.size(), run.lines[1].size())), MatchesRegex(c.failure));
    EXPECT_EQ(run.lines[2], "本地连接已关闭: " + run.label);
    EXPECT_TRUE(run.appSawEnd);
    for (const auto& line : run.lines) EXPECT_THAT(line, Not(HasSubstr("s3cr3t")));
  }
}

// A host label longer than 63 bytes fails inside the resolver, so nothing
// leaves the machine; the failure names the host but not the query.
TEST(TunnelDialFaults, UnresolvableHostShowsNoToken) {
  const std::string host = std::string(64, 'a') + ".example";
  const TunnelRun run = runOne("wss://" + host + "/qm/ws/tunnel", 2s);
  ASSERT_EQ(run.lines.size(), 3u) << ::testing::PrintToString(run.lines);
  EXPECT_THAT(run.lines[1], StartsWith("隧道连接失败 [" + run.label + "]: dial tcp: lookup " + host + ": "));
  EXPECT_THAT(run.lines[1], Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(run.lines[1], Not(HasSubstr("token")));
  EXPECT_TRUE(run.appSawEnd);
}

}  // namespace
}  // namespace qm::test
