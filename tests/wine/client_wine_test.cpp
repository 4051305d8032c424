// What only the Windows exe has to show: the console output path, the
// command line as the system holds it, and a console that closes with the
// process, which a Linux client does not have.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "e2e/client_fixture.hpp"
#include "e2e/process_env.hpp"
#include "platform/base/scope_exit.hpp"
#include "support/local_app.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"
#include "support/test_relay.hpp"
#include "wine/wine_prefix.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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
  const TempDir dir;
  const std::string file = dir.path() + "/err.log";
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

// The command line reaches the client as the UTF-16 the system holds and
// becomes UTF-8 once: the program's path and every argument, whatever the
// code page, with no character mapped to a look-alike.
TEST_P(WineConsole, TheCommandLineIsUnicode) {
  const TempDir dir;
  const std::string folder = dir.path() + "/客户端 测试";
  std::filesystem::create_directory(folder);
  const std::string copy = folder + "/quillmesh-client.exe";
  std::filesystem::copy_file(wineExe(), copy);

  auto help = startWineProgram(copy, {"--help"});
  EXPECT_EQ(help->wait(client().startBound()), 0);
  EXPECT_EQ(help->err(), "Usage of " + windowsPath(copy) +
                             ":\n  -local-port int\n    \t本地监听端口\n  -token string\n    \t认证 Token\n");

  auto bad = startWineProgram(wineExe(), {"--local-port", "café"});
  EXPECT_EQ(bad->wait(client().startBound()), 2);
  EXPECT_THAT(bad->err(), StartsWith("invalid value \"café\" for flag -local-port: parse error\n"));
}

// The console's only process (started from Explorer; here wine on a terminal
// of its own) ends its start-up with one more line and waits for Enter, so
// the window does not close with the text unread.
TEST_P(WineConsole, AConsoleOfItsOwnWaitsForEnterBeforeItCloses) {
  ASSERT_TRUE(winePrefixReady());
  const TempDir dir;
  const std::string status = dir.path() + "/status";
  const std::string server = "qm-" + std::to_string(::getpid());
  const auto tmux = [&](const std::string& args) {
    return std::system(("tmux -L " + server + " " + args + " >/dev/null 2>&1").c_str()) == 0;
  };
  const ScopeExit stopped([&] { tmux("kill-server"); });
  ASSERT_TRUE(tmux("new-session -d -x 200 -y 50 \"'" + wine64() + "' '" + wineExe() + "' --tokne x; echo \\$? > '" +
                   status + "'\""));
  const auto screen = [&] {
    FILE* pipe = ::popen(("tmux -L " + server + " capture-pane -p 2>/dev/null").c_str(), "r");
    std::string text;
    char buf[4096];
    for (std::size_t n; pipe != nullptr && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    if (pipe != nullptr) ::pclose(pipe);
    return text;
  };
  ASSERT_TRUE(waitFor([&] { return screen().find("按回车键退出…") != std::string::npos; }, client().startBound()))
      << screen();
  EXPECT_THAT(screen(), HasSubstr("flag provided but not defined: -tokne"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(status)) << "ended without waiting for Enter";
  ASSERT_TRUE(tmux("send-keys Enter"));
  ASSERT_TRUE(waitFor([&] { return readFile(status) == "2\n"; }, kStepBound)) << readFile(status);
}

INSTANTIATE_TEST_SUITE_P(, WineConsole, ::testing::Values(ClientBuild::Wine), clientBuildName);

}  // namespace
}  // namespace qm::test
