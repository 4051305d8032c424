// The client started again on its port right after a run whose tunnels it
// closed first, so the port still holds their connections in TIME_WAIT; and a
// second client beside a live one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/client_fixture.hpp"
#include "support/local_app.hpp"
#include "support/log_lines.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr int kLocalPort = 6400;

// Connections in TIME_WAIT whose local port is port, from /proc (wine's
// sockets are the host's, in the test's namespace).
int timeWaitConnections(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "06") ++count;
  }
  return count;
}

class RestartProcess : public ClientProcessTest {};

TEST_P(RestartProcess, ARestartOverClosedTunnelsListensAtOnce) {
  constexpr int kTunnels = 4;
  // Each tunnel is ended by the relay, so the client closes the local
  // connection first and that side waits in TIME_WAIT.
  auto relay = startRelay([](RelaySession& s) -> Task<void> {
    if (Error failed = co_await s.sendFrame(closeFrame(1000))) co_return;
    co_await s.waitPeerEnd();
  });
  launchClient("restart-token", kLocalPort);
  for (int i = 0; i < kTunnels; ++i) {
    LocalApp app(kLocalPort);
    EXPECT_TRUE(app.waitEnd());
    ASSERT_TRUE(waitLine("本地连接已关闭: " + app.label()));
  }
  ASSERT_TRUE(waitFor([] { return timeWaitConnections(kLocalPort) >= kTunnels; }, kStepBound))
      << timeWaitConnections(kLocalPort) << " in TIME_WAIT";
  client_->signal(SIGINT);
  ASSERT_EQ(client_->wait(kStepBound), 0) << client_->err();

  const int held = timeWaitConnections(kLocalPort);
  std::printf("restart over %d connections in TIME_WAIT\n", held);
  ASSERT_GE(held, kTunnels);
  const auto restart = std::chrono::steady_clock::now();
  launchClient("restart-token", kLocalPort);
  std::printf("listening again after %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restart).count());
  LocalApp app(kLocalPort);
  EXPECT_TRUE(app.waitEnd());
  EXPECT_TRUE(waitLine("本地连接已关闭: " + app.label()));
}

// Reuse lets a bind pass over TIME_WAIT, never over a live listener: the
// second client fails as at any port in use, and the first keeps serving.
TEST_P(RestartProcess, ASecondClientOnALiveClientsPortIsRefused) {
  auto relay = startRelay(echoScript());
  launchClient("first-token", kLocalPort + 1);
  const std::string address = "127.0.0.1:" + std::to_string(kLocalPort + 1);
  // Wine has no words for WSAEADDRINUSE; the client gives its number.
  const std::string inUse = client().isWine() ? "error 10048" : "Address already in use";
  auto second = startProcess({"--token", "second-token", "--local-port", std::to_string(kLocalPort + 1)});
  EXPECT_EQ(second->wait(client().startBound()), 1);
  EXPECT_THAT(logMessages(second->err()),
              ElementsAre("监听 " + address + " 失败: listen tcp " + address + ": bind: " + inUse));

  LocalApp app(kLocalPort + 1);
  ASSERT_TRUE(app.sendAll("still the first"));
  EXPECT_EQ(app.readText(15), "still the first");
}

INSTANTIATE_TEST_SUITE_P(, RestartProcess, ::testing::ValuesIn(clientBuilds()), clientBuildName);

}  // namespace
}  // namespace qm::test
