// The client as a process: command line, banner, listener and signals.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "e2e/client_fixture.hpp"
#include "e2e/process_env.hpp"
#include "support/child_process.hpp"
#include "support/log_lines.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const std::string kListing =
    "  -local-port int\n    \t本地监听端口\n"
    "  -token string\n    \t认证 Token\n";

// A connect attempt to ip:port; true when it was accepted.
bool canConnect(const char* ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Holds a port on 127.0.0.1 so the client cannot have it.
struct PortHolder {
  explicit PortHolder(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  ~PortHolder() { ::close(fd); }
  int fd;
};

class ClientProcess : public ClientProcessTest {
 protected:
  void expectSignalEndsWithStatusZero(int sig) {
    launchClient("t", 5002);
    // The watcher subscribes right after the banner; a connection accepted
    // means the accept loop, which starts after the subscription, is running.
    ASSERT_TRUE(canConnect("127.0.0.1", 5002));
    ASSERT_TRUE(waitLine("收到本地连接"));
    client_->signal(sig);
    client_->signal(sig);
    EXPECT_EQ(client_->wait(kStepBound), 0);
    EXPECT_FALSE(client_->killedBySignal());
    EXPECT_EQ(countMessages(client_->err(), "收到退出信号，正在关闭…"), 1);
    EXPECT_EQ(countMessages(client_->err(), "接受连接失败"), 0);
  }
};

TEST_P(ClientProcess, RefusesToStartWithoutTokenOrPort) {
  const std::vector<std::vector<std::string>> cases{{},
                                                    {"--token", "abc"},
                                                    {"--local-port", "5000"},
                                                    {"--token", "", "--local-port", "5000"},
                                                    {"--token", "--local-port", "5000"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto client = startProcess(args);
    EXPECT_EQ(client->wait(this->client().startBound()), 1);
    EXPECT_EQ(client->out(),
              "Quillmesh 本地隧道客户端\n用法: quillmesh-client.exe --token YOUR_TOKEN --local-port 5000\n");
    EXPECT_EQ(client->err(), kListing);
  }
}

TEST_P(ClientProcess, OptionErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"--tokne", "x"}, 2, "flag provided but not defined: -tokne\n"},
      {{"--local-port", "50x"}, 2, "invalid value \"50x\" for flag -local-port: parse error\n"},
      {{"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto client = startProcess(c.args);
    EXPECT_EQ(client->wait(this->client().startBound()), c.status);
    EXPECT_EQ(client->out(), "");
    EXPECT_EQ(client->err(), c.firstLine + "Usage of " + this->client().programPath() + ":\n" + kListing);
  }
}

TEST_P(ClientProcess, BannerAndLoopbackOnlyListener) {
  client_ = startProcess({"--token", "secret-token", "--local-port", "0x1388"});
  ASSERT_TRUE(client_->waitForErr("     端口: 5000\n", client().startBound())) << client_->err();
  ASSERT_TRUE(client_->waitForErr("\n", kStepBound, 9));
  EXPECT_THAT(
      logMessages(client_->err()),
      ElementsAre("✅ Quillmesh 本地隧道客户端已启动", "📍 本地地址: 127.0.0.1:5000",
                  "🔗 服务器: wss://localhost:" + std::to_string(QM_E2E_RELAY_PORT) + "/qm/ws/tunnel", "⏳ 等待连接…", "",
                  "   配置你的 NAS 客户端连接:", "     地址: 127.0.0.1", "     端口: 5000", ""));
  EXPECT_FALSE(canConnect("127.0.0.2", 5000));
  EXPECT_TRUE(canConnect("127.0.0.1", 5000));
  EXPECT_TRUE(waitLine("收到本地连接: 127.0.0.1:"));
  EXPECT_EQ(client_->err().find("secret-token"), std::string::npos);
}

TEST_P(ClientProcess, ListenFailuresAreFatal) {
  PortHolder busy(5001);
  // The system's words for a port in use: wine has none for WSAEADDRINUSE, so
  // the client falls back to its number.
  const std::string inUse = client().isWine() ? "error 10048" : "Address already in use";
  struct Case {
    std::string port;
    std::string line;
  } cases[] = {
      {"-1", "监听 127.0.0.1:-1 失败: listen tcp 127.0.0.1:-1: invalid port"},
      {"70000", "监听 127.0.0.1:70000 失败: listen tcp 127.0.0.1:70000: invalid port"},
      {"5001", "监听 127.0.0.1:5001 失败: listen tcp 127.0.0.1:5001: bind: " + inUse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto client = startProcess({"--token", "t", "--local-port", c.port});
    EXPECT_EQ(client->wait(this->client().startBound()), 1);
    EXPECT_THAT(logMessages(client->err()), ElementsAre(c.line));
    EXPECT_EQ(client->out(), "");
  }
}

TEST_P(ClientProcess, InterruptEndsWithStatusZero) { expectSignalEndsWithStatusZero(SIGINT); }

TEST_P(ClientProcess, TerminateEndsWithStatusZero) { expectSignalEndsWithStatusZero(SIGTERM); }

TEST_P(ClientProcess, SignalBeforeSubscriptionTakesDefaultAction) {
  // Standard error is a full pipe: the client blocks in its first banner line,
  // before it subscribes to signals.
  client_ = startProcess({"--token", "t", "--local-port", "5003"}, {.extraEnv = {}, .stallErr = true});
  ASSERT_TRUE(client_->waitStalledOnErr(client().startBound()));
  client_->signal(SIGINT);
  if (client().isWine()) {
    // The system's default for Ctrl+C: wine's ends the process with status 0
    // (Windows' own with STATUS_CONTROL_C_EXIT). Had the client subscribed,
    // its watcher would wait for the pipe instead, and then log.
    EXPECT_EQ(client_->wait(kStepBound), 0);
    EXPECT_FALSE(client_->killedBySignal());
  } else {
    EXPECT_EQ(client_->wait(kStepBound), 128 + SIGINT);
    EXPECT_TRUE(client_->killedBySignal());
  }
  EXPECT_EQ(countMessages(client_->err(), "收到退出信号"), 0);
}

INSTANTIATE_TEST_SUITE_P(, ClientProcess, ::testing::ValuesIn(clientBuilds()), clientBuildName);

}  // namespace
}  // namespace qm::test
