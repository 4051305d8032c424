// The Windows client exe under wine: command line, banner, signals, and
// tunnels through the Linux test relay over Schannel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "e2e/process_env.hpp"
#include "support/child_process.hpp"
#include "support/local_app.hpp"
#include "support/log_lines.hpp"
#include "support/test_relay.hpp"
#include "wine/wine_prefix.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The first wine start in a fresh prefix clone takes seconds.
constexpr auto kStart = 60s;
constexpr auto kStep = 20s;

const std::string kListing =
    "  -local-port int\n    \t本地监听端口\n"
    "  -token string\n    \t认证 Token\n";

std::vector<std::string> bannerLines(int port) {
  const std::string p = std::to_string(port);
  return {"✅ Quillmesh 本地隧道客户端已启动",
          "📍 本地地址: 127.0.0.1:" + p,
          "🔗 服务器: wss://localhost:" + std::to_string(kRelayPort) + "/qm/ws/tunnel",
          "⏳ 等待连接…",
          "",
          "   配置你的 NAS 客户端连接:",
          "     地址: 127.0.0.1",
          "     端口: " + p,
          ""};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WineClient, UsageLinesAndExitStatuses) {
  const std::string usage = "Usage of " + windowsPath(wineClientExe()) + ":\n" + kListing;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, "Quillmesh 本地隧道客户端\n用法: quillmesh-client.exe --token YOUR_TOKEN --local-port 5000\n", kListing},
      {{"--tokne", "x"}, 2, "", "flag provided but not defined: -tokne\n" + usage},
      {{"--help"}, 0, "", usage},
  };
  for (const auto& c : cases) {
    auto client = startWineClient(c.args);
    EXPECT_EQ(client->wait(kStart), c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(client->out(), c.out);
    EXPECT_EQ(client->err(), c.err);
  }
}

// The banner, emoji included, reaches a pipe and a file as the same UTF-8
// bytes; Ctrl+C then ends the client with one line and status 0.
TEST(WineClient, BannerIsUtf8AndInterruptEndsWithStatusZero) {
  char dir[] = "/tmp/qm-wine-out.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/err.log";
  for (const bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "file" : "pipe");
    const int port = toFile ? 5001 : 5000;
    const std::vector<std::string> args{"--token", "t", "--local-port", std::to_string(port)};
    auto client = toFile ? startWineClientErrToFile(args, file) : startWineClient(args);
    // The last banner line is the empty one after the port.
    const std::string last = "     端口: " + std::to_string(port) + "\n";
    const auto waitBanner = [&] {
      if (!toFile) return client->waitForErr(last, kStart) && client->waitForErr("\n", kStep, 9);
      for (auto until = std::chrono::steady_clock::now() + kStart; std::chrono::steady_clock::now() < until;) {
        const std::string text = readFile(file);
        if (text.find(last) != std::string::npos && logMessages(text).size() >= 9) return true;
        std::this_thread::sleep_for(50ms);
      }
      return false;
    };
    ASSERT_TRUE(waitBanner()) << client->err() << readFile(file);
    // A connection the client logs means its accept loop, and so its signal
    // watcher, which starts before it, is running.
    LocalApp probe(port);
    ASSERT_TRUE(probe.connected());
    const auto errText = [&] { return toFile ? readFile(file) : client->err(); };
    for (auto until = std::chrono::steady_clock::now() + kStep;
         countMessages(errText(), "收到本地连接") == 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(countMessages(errText(), "收到本地连接: " + probe.label()), 1) << errText();
    client->signal(SIGINT);
    EXPECT_EQ(client->wait(kStep), 0);
    EXPECT_FALSE(client->killedBySignal());
    const std::string text = errText();
    const auto lines = logMessages(text);
    ASSERT_GE(lines.size(), 9u) << text;
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 9), ElementsAreArray(bannerLines(port)));
    EXPECT_EQ(countMessages(text, "收到退出信号，正在关闭…"), 1) << text;
    EXPECT_EQ(lines.back(), "收到退出信号，正在关闭…");
    // Raw bytes: no console code page, no UTF-16, no carriage returns.
    EXPECT_NE(text.find("\xE2\x9C\x85 Quillmesh"), std::string::npos);  // U+2705
    EXPECT_NE(text.find("\xF0\x9F\x93\x8D "), std::string::npos);       // U+1F4CD
    EXPECT_NE(text.find("\xF0\x9F\x94\x97 "), std::string::npos);       // U+1F517
    EXPECT_NE(text.find("\xE2\x8F\xB3 "), std::string::npos);           // U+23F3
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(client->out(), "");
  }
  ::unlink(file.c_str());
  ::rmdir(dir);
}

class WineTunnel : public ::testing::Test {
 protected:
  void startClient(int port) {
    port_ = port;
    client_ = startWineClient({"--token", "tok", "--local-port", std::to_string(port)});
    ASSERT_TRUE(client_->waitForErr("     端口: " + std::to_string(port) + "\n", kStart)) << client_->err();
  }

  std::unique_ptr<TestRelay> startRelay(RelayScript script, const std::string& creds = "localhost") {
    auto relay = std::make_unique<TestRelay>(
        std::move(script), RelayOptions{.credentials = preparedCredentials(creds), .port = kRelayPort});
    EXPECT_FALSE(relay->error()) << relay->error().message();
    return relay;
  }

  // The messages the client logged after its banner.
  std::vector<std::string> tunnelLines() {
    auto all = logMessages(client_->err());
    return std::vector<std::string>(all.begin() + std::min<std::size_t>(9, all.size()), all.end());
  }

  bool waitLine(const std::string& text, int occurrences = 1) { return client_->waitForErr(text, kStep, occurrences); }

  int port_ = 0;
  std::unique_ptr<ChildProcess> client_;
};

TEST_F(WineTunnel, CarriesMiBsBothWaysIntact) {
  auto relay = startRelay(echoScript());
  startClient(6000);
  constexpr std::size_t kBytes = 4 << 20;
  const auto data = randomBytes(kBytes, 7);
  std::string label;
  {
    LocalApp app(port_);
    ASSERT_TRUE(app.connected());
    label = app.label();
    ASSERT_TRUE(waitLine("隧道已建立 [" + label + "]")) << client_->err();
    // The echo comes back while the rest is still being sent.
    bool sent = false;
    std::thread writer([&] {
      for (std::size_t off = 0; off < kBytes; off += 256 << 10) {
        if (!(sent = app.sendAll(std::span(data).subspan(off, 256 << 10)))) return;
      }
    });
    const auto back = app.readExactly(kBytes);
    writer.join();
    EXPECT_TRUE(sent);
    ASSERT_EQ(back.size(), kBytes);
    EXPECT_EQ(hexDigest(back), hexDigest(data));
  }
  ASSERT_TRUE(waitLine("本地连接已关闭: " + label)) << client_->err();
  EXPECT_THAT(tunnelLines(),
              ElementsAre("收到本地连接: " + label, "隧道已建立 [" + label + "]", "本地连接已关闭: " + label));
  const auto log = relay->waitSession(0, [](const SessionLog& l) { return l.end != PeerEnd::Open; });
  ASSERT_TRUE(log);
  EXPECT_EQ(log->payloadBytesRead, kBytes);
  EXPECT_EQ(log->sni, "localhost");
}

// Certificates the client must refuse: no request (and no token) reaches the
// relay, and the local connection is closed.
TEST_F(WineTunnel, RefusesBadRelayCertificates) {
  startClient(6001);
  const std::pair<const char*, const char*> cases[] = {
      {"untrusted-ca", "certificate signed by unknown authority"},
      {"wrong-host", "certificate is not valid for host localhost"},
      {"expired", "certificate has expired or is not yet valid"},
  };
  int n = 0;
  for (const auto& [kind, cause] : cases) {
    SCOPED_TRACE(kind);
    auto relay = startRelay(
        [](RelaySession& s) -> Task<void> {
          if (Error failed = co_await s.startTls()) co_return;
          co_await s.waitPeerEnd();
        },
        kind);
    LocalApp app(port_);
    ASSERT_TRUE(app.connected());
    const std::string label = app.label();
    EXPECT_TRUE(app.waitEnd());
    ASSERT_TRUE(waitLine("本地连接已关闭: " + label)) << client_->err();
    const auto lines = tunnelLines();
    ASSERT_EQ(lines.size(), 3u * ++n) << client_->err();
    EXPECT_EQ(lines[lines.size() - 3], "收到本地连接: " + label);
    EXPECT_THAT(lines[lines.size() - 2], StartsWith("隧道连接失败 [" + label + "]: "));
    EXPECT_THAT(lines[lines.size() - 2], HasSubstr(cause));
    EXPECT_EQ(lines.back(), "本地连接已关闭: " + label);
    const auto log = relay->waitSession(0, [](const SessionLog& l) { return l.end != PeerEnd::Open; });
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->tlsDone) << log->tlsError;
    EXPECT_THAT(log->request, IsEmpty());
  }
  // The same client still gets through to a relay it trusts.
  auto relay = startRelay([](RelaySession& s) -> Task<void> { co_await s.refuseUpgrade(403, "no"); });
  LocalApp app(port_);
  EXPECT_TRUE(app.waitEnd());
  ASSERT_TRUE(waitLine("本地连接已关闭: " + app.label()));
  EXPECT_EQ(tunnelLines()[3 * n + 1], "隧道连接失败 [" + app.label() + "]: websocket: bad handshake");
}

}  // namespace
}  // namespace qm::test
