// The client as a process when the relay's packets stop getting through (a
// Wi-Fi link gone, a NAT that forgot the flow), with a packet filter of the
// test's own network namespace. A relay that only stops reading for a while
// is FaultProcess.FloodIntoARelayThatStopsReading's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "e2e/client_fixture.hpp"
#include "e2e/process_env.hpp"
#include "support/local_app.hpp"
#include "support/log_lines.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr int kLocalPort = 6500;
constexpr std::size_t kChunk = 64 * 1024;

// The local application sending without pause until stopped. A send the
// tunnel holds up fails after LocalApp's time-out and its chunk is sent again
// whole: only for a stream whose bytes nobody checks.
std::jthread sendWithoutPause(LocalApp& app, std::span<const std::uint8_t> data, std::atomic<std::uint64_t>& written) {
  return std::jthread([&app, data, &written](const std::stop_token& stop) {
    for (std::size_t off = 0; !stop.stop_requested() && off < data.size();) {
      if (app.sendAll(data.subspan(off, std::min(kChunk, data.size() - off)))) {
        off += kChunk;
        written += kChunk;
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
  });
}

class LinkLossProcess : public ClientProcessTest {
 protected:
  void TearDown() override {
    // The namespace ends with the test; this only keeps a failed run tidy.
    [[maybe_unused]] const int ignored = std::system("nft delete table inet qmloss 2>/dev/null");
  }

  // Every packet to or from the relay's port is dropped from now on, both ways.
  static void dropRelayPackets() {
    const std::string port = std::to_string(kRelayPort);
    const std::string rules =
        "nft -f - <<'EOF'\n"
        "table inet qmloss {\n"
        "  chain out {\n"
        "    type filter hook output priority 0;\n"
        "    tcp dport " +
        port + " drop\n    tcp sport " + port +
        " drop\n"
        "  }\n"
        "}\n"
        "EOF";
    ASSERT_EQ(std::system(rules.c_str()), 0) << rules;
  }

  // Now, if the client has logged text by now.
  std::optional<Clock::time_point> seenAt(const std::string& text) {
    if (client_->err().find(text) == std::string::npos) return std::nullopt;
    return Clock::now();
  }
};

// A tunnel with bytes in flight gives up on the relay after the same bound
// as an idle one, whose keep-alive probes go unanswered: both end with the
// system's cause and close their local connection.
TEST_P(LinkLossProcess, ALostRelayEndsASendingTunnelAsSoonAsAnIdleOne) {
  auto relay = startRelay(sinkSourceScript(0));
  launchClient("loss-token", kLocalPort);
  LocalApp idle(kLocalPort), sending(kLocalPort);
  ASSERT_TRUE(waitLine("隧道已建立", 2));
  // The idle tunnel's last byte is taken before the loss, so its keep-alive
  // counts from then.
  ASSERT_TRUE(idle.sendAll("i"));
  ASSERT_TRUE(waitFor([&] {
    for (std::size_t i = 0; i < relay->sessionCount(); ++i) {
      if (relay->session(i).payloadBytesRead == 1) return true;
    }
    return false;
  }));
  const auto data = randomBytes(64 * kMiB, 3);
  std::atomic<std::uint64_t> written{0};
  auto writer = sendWithoutPause(sending, data, written);
  ASSERT_TRUE(waitFor([&] { return written >= 4 * kMiB; }));

  dropRelayPackets();
  const auto lost = Clock::now();
  const std::string sendingClosed = "本地连接已关闭: " + sending.label();
  const std::string idleClosed = "本地连接已关闭: " + idle.label();
  std::optional<Clock::time_point> sendingEnd, idleEnd;
  while ((!sendingEnd || !idleEnd) && Clock::now() < lost + 200s) {
    if (!sendingEnd) sendingEnd = seenAt(sendingClosed);
    if (!idleEnd) idleEnd = seenAt(idleClosed);
    std::this_thread::sleep_for(100ms);
  }
  const auto seconds = [&](const std::optional<Clock::time_point>& end) {
    return end ? std::chrono::duration<double>(*end - lost).count() : -1.0;
  };
  std::printf("after the loss: the sending tunnel ended at %.1f s, the idle one at %.1f s (-1: not within 200 s)\n",
              seconds(sendingEnd), seconds(idleEnd));
  writer.request_stop();
  writer.join();
  ASSERT_TRUE(sendingEnd) << "the sending tunnel outlived 200 s of loss:\n" << client_->err();
  ASSERT_TRUE(idleEnd) << "the idle tunnel outlived 200 s of loss:\n" << client_->err();
  EXPECT_GE(seconds(idleEnd), 140.0);

  const auto lines = logMessages(client_->err());
  const std::string relayPort = std::to_string(kRelayPort);
  for (const auto& label : {sending.label(), idle.label()}) {
    SCOPED_TRACE(label);
    const auto failure = std::find_if(lines.begin(), lines.end(),
                                      [&](const std::string& l) { return l.starts_with("隧道异常 [" + label + "]"); });
    ASSERT_NE(failure, lines.end()) << client_->err();
    std::printf("%s\n", failure->c_str());  // for the record
    EXPECT_THAT(*failure, AllOf(AnyOf(StartsWith("隧道异常 [" + label + "]: WS读取错误: read tcp 127.0.0.1:"),
                                      StartsWith("隧道异常 [" + label + "]: WS写入错误: write tcp 127.0.0.1:")),
                                EndsWith("->127.0.0.1:" + relayPort + ": Connection timed out")));
    // The other tunnel, on another loop, may log in between.
    EXPECT_NE(std::find(failure, lines.end(), "本地连接已关闭: " + label), lines.end());
  }
  EXPECT_TRUE(idle.waitEnd());
  EXPECT_TRUE(sending.waitEnd());
}

INSTANTIATE_TEST_SUITE_P(, LinkLossProcess, ::testing::Values(ClientBuild::Linux), clientBuildName);

}  // namespace
}  // namespace qm::test
