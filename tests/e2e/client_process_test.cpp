// The client as a process: command line, banner, listener and signals.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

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

TEST(ClientProcess, RefusesToStartWithoutTokenOrPort) {
  const std::vector<std::vector<std::string>> cases{{"--token", "abc"},
                                                    {"--local-port", "5000"},
                                                    {"--token", "", "--local-port", "5000"},
                                                    {"--token", "--local-port", "5000"}};
  for (const auto& args : cases) {
    ChildProcess client(kClient, args);
    EXPECT_EQ(client.wait(10s), 1);
    EXPECT_EQ(client.out(),
              "Quillmesh 本地隧道客户端\n用法: quillmesh-client.exe --token YOUR_TOKEN --local-port 5000\n");
    EXPECT_EQ(client.err(), kListing);
  }
}

TEST(ClientProcess, OptionErrorsAndHelp) {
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
    ChildProcess client(kClient, c.args);
    EXPECT_EQ(client.wait(10s), c.status);
    EXPECT_EQ(client.out(), "");
    EXPECT_EQ(client.err(), c.firstLine + "Usage of " + kClient + ":\n" + kListing);
  }
}

TEST(ClientProcess, BannerAndLoopbackOnlyListener) {
  ChildProcess client(kClient, {"--token", "secret-token", "--local-port", "0x1388"});
  ASSERT_TRUE(client.waitForErr("     端口: 5000\n", 10s)) << client.err();
  ASSERT_TRUE(client.waitForErr("\n", 10s, 9));
  EXPECT_THAT(
      logMessages(client.err()),
      ElementsAre("✅ Quillmesh 本地隧道客户端已启动", "📍 本地地址: 127.0.0.1:5000",
                  "🔗 服务器: wss://localhost:" + std::to_string(QM_E2E_RELAY_PORT) + "/qm/ws/tunnel", "⏳ 等待连接…", "",
                  "   配置你的 NAS 客户端连接:", "     地址: 127.0.0.1", "     端口: 5000", ""));
  EXPECT_FALSE(canConnect("127.0.0.2", 5000));
  EXPECT_TRUE(canConnect("127.0.0.1", 5000));
  EXPECT_TRUE(client.waitForErr("收到本地连接: 127.0.0.1:", 10s));
  EXPECT_EQ(client.err().find("secret-token"), std::string::npos);
}

TEST(ClientProcess, ListenFailuresAreFatal) {
  PortHolder busy(5001);
  struct Case {
    std::string port;
    std::string line;
  } cases[] = {
      {"-1", "监听 127.0.0.1:-1 失败: listen tcp 127.0.0.1:-1: invalid port"},
      {"70000", "监听 127.0.0.1:70000 失败: listen tcp 127.0.0.1:70000: invalid port"},
      {"5001", "监听 127.0.0.1:5001 失败: listen tcp 127.0.0.1:5001: bind: Address already in use"},
  };
  for (const auto& c : cases) {
    ChildProcess client(kClient, {"--token", "t", "--local-port", c.port});
    EXPECT_EQ(client.wait(10s), 1);
    EXPECT_THAT(logMessages(client.err()), ElementsAre(c.line));
    EXPECT_EQ(client.out(), "");
  }
}

TEST(ClientProcess, InterruptOrTerminateEndsWithStatusZero) {
  for (const int sig : {SIGINT, SIGTERM}) {
    ChildProcess client(kClient, {"--token", "t", "--local-port", "5002"});
    ASSERT_TRUE(client.waitForErr("     端口: 5002\n", 10s));
    // The watcher subscribes right after the banner; a connection accepted
    // means the accept loop, which starts after the subscription, is running.
    ASSERT_TRUE(canConnect("127.0.0.1", 5002));
    ASSERT_TRUE(client.waitForErr("收到本地连接", 10s));
    client.signal(sig);
    client.signal(sig);
    EXPECT_EQ(client.wait(10s), 0);
    EXPECT_FALSE(client.killedBySignal());
    EXPECT_EQ(countMessages(client.err(), "收到退出信号，正在关闭…"), 1);
    EXPECT_EQ(countMessages(client.err(), "接受连接失败"), 0);
  }
}

TEST(ClientProcess, SignalBeforeSubscriptionTakesDefaultAction) {
  // Standard error is a full pipe: the client blocks in its first banner line,
  // before it subscribes to signals.
  ChildProcess client(kClient, {"--token", "t", "--local-port", "5003"}, {.extraEnv = {}, .stallErr = true});
  ASSERT_FALSE(client.wait(300ms));
  client.signal(SIGINT);
  EXPECT_EQ(client.wait(10s), 128 + SIGINT);
  EXPECT_TRUE(client.killedBySignal());
  EXPECT_EQ(countMessages(client.err(), "收到退出信号"), 0);
}

}  // namespace
}  // namespace qm::test
