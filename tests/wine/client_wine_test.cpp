// What only the Windows exe has to show: the console output path that a
// Linux client does not have.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "e2e/client_fixture.hpp"
#include "e2e/process_env.hpp"
#include "support/local_app.hpp"
#include "support/log_lines.hpp"
#include "support/test_relay.hpp"
#include "wine/wine_prefix.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls until text holds want, or the bound passes; the text it saw last.
std::string waitFileHolds(const std::string& path, const std::string& want, std::chrono::milliseconds bound) {
  std::string text;
  for (const auto until = std::chrono::steady_clock::now() + bound;; std::this_thread::sleep_for(20ms)) {
    text = readFile(path);
    if (text.find(want) != std::string::npos || std::chrono::steady_clock::now() >= until) return text;
  }
}

class WineConsole : public ClientProcessTest {};

// Standard error redirected to a file is no console: the banner, emoji
// included, and the shutdown line arrive as the UTF-8 bytes a pipe gets, with
// no code page, no UTF-16 and no carriage returns.
TEST_P(WineConsole, StandardErrorToAFileIsUtf8) {
  char dir[] = "/tmp/qm-wine-out.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const struct Removed {
    std::string path;
    ~Removed() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removed{dir};
  const std::string file = removed.path + "/err.log";
  auto relay = startRelay([](RelaySession& s) -> Task<void> {
    if (Error failed = co_await s.acceptUpgrade()) co_return;
    co_await s.waitPeerEnd();
  });
  auto process = startWineClientErrToFile({"--token", "t", "--local-port", "5000"}, file);
  const std::string banner = waitFileHolds(file, "     端口: 5000\n", client().startBound());
  ASSERT_THAT(banner, HasSubstr("     端口: 5000\n")) << process->err();
  // A tunnel the client logs means its accept loop, and so its signal
  // watcher, which starts before it, is running.
  LocalApp probe(5000);
  ASSERT_TRUE(probe.connected());
  const std::string established = "隧道已建立 [" + probe.label() + "]\n";
  ASSERT_THAT(waitFileHolds(file, established, kStepBound), HasSubstr(established));
  process->signal(SIGINT);
  EXPECT_EQ(process->wait(kStepBound), 0);
  const std::string text = readFile(file);
  EXPECT_THAT(
      logMessages(text),
      ElementsAre("✅ Quillmesh 本地隧道客户端已启动", "📍 本地地址: 127.0.0.1:5000",
                  "🔗 服务器: wss://localhost:" + std::to_string(kRelayPort) + "/qm/ws/tunnel", "⏳ 等待连接…", "",
                  "   配置你的 NAS 客户端连接:", "     地址: 127.0.0.1", "     端口: 5000", "",
                  "收到本地连接: " + probe.label(), "隧道已建立 [" + probe.label() + "]", "收到退出信号，正在关闭…"));
  EXPECT_EQ(process->out(), "");
}

INSTANTIATE_TEST_SUITE_P(, WineConsole, ::testing::Values(ClientBuild::Wine), clientBuildName);

}  // namespace
}  // namespace qm::test
