// The line that ends the client behind a standard error that nobody reads.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "e2e/client_fixture.hpp"
#include "support/local_app.hpp"
#include "support/log_lines.hpp"

namespace qm::test {
namespace {

constexpr int kLocalPort = 6000;

class EndingLine : public ClientProcessTest {};

// The pipe is full of tunnels' lines and more wait behind them when the
// signal comes; nobody reads until the client has ended. It still ends with
// status 0, its exit bound being what ends it. On Linux the pipe kept room
// for the shutdown line, which is the last the pipe got; the exe's writer
// sits in the write of a tunnel's line instead, so there the line is lost.
TEST_P(EndingLine, TheShutdownLineGetsIntoAPipeNobodyReads) {
  client_ = startProcess({"--token", "tok", "--local-port", std::to_string(kLocalPort)},
                         {.extraEnv = {}, .stallErr = false, .holdErr = true});
  ASSERT_TRUE(waitFor([&] { return LocalApp(kLocalPort).connected(); }, client().startBound()))
      << "the client never listened";

  // No relay: each tunnel's dial fails at once, and it logs three lines of
  // more than 200 bytes in all: a thousand are several times the pipe.
  constexpr int kTunnels = 1000;
  constexpr int kThreads = 8;
  std::atomic<int> unended{0};
  std::vector<std::thread> apps;
  for (int t = 0; t < kThreads; ++t) {
    apps.emplace_back([&, t] {
      for (int i = t; i < kTunnels && unended == 0; i += kThreads) {
        LocalApp app(kLocalPort, "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
        if (!app.connected() || !app.waitEnd()) ++unended;
      }
    });
  }
  for (auto& app : apps) app.join();
  ASSERT_EQ(unended, 0);
  ASSERT_TRUE(client_->waitStalledOnErr(kStepBound)) << "the console was never full";

  client_->signal(SIGINT);
  EXPECT_EQ(client_->wait(kStepBound), 0);
  client_->releaseErr();
  const auto lines = logMessages(client_->err());
  ASSERT_GT(lines.size(), 100u);
  for (const auto& line : lines) ASSERT_FALSE(line.starts_with("!! ")) << "torn: " << line;
  if (!client().isWine()) {
    EXPECT_EQ(lines.back(), "收到退出信号，正在关闭…");
  }
}

INSTANTIATE_TEST_SUITE_P(, EndingLine, ::testing::ValuesIn(clientBuilds()), clientBuildName);

}  // namespace
}  // namespace qm::test
