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

// A tmux server of the test's own, whose sessions are consoles with a window
// under wine; killed with everything in it when the object goes. Each has a
// name of its own: a server just told to end may still answer to its name.
class Tmux {
 public:
  Tmux() : server_("qm-" + std::to_string(::getpid()) + "-" + std::to_string(next_++)) {}
  ~Tmux() { run("kill-server"); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  bool run(const std::string& args) const {
    return std::system(("tmux -L " + server_ + " " + args + " >/dev/null 2>&1").c_str()) == 0;
  }
  // A new session running command, a shell command line.
  bool start(const std::string& command) const { return run("new-session -d -x 200 -y 50 \"" + command + "\""); }
  std::string screen() const {
    FILE* pipe = ::popen(("tmux -L " + server_ + " capture-pane -p 2>/dev/null").c_str(), "r");
    std::string text;
    char buf[4096];
    for (std::size_t n; pipe != nullptr && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    if (pipe != nullptr) ::pclose(pipe);
    return text;
  }

 private:
  static inline int next_ = 0;
  std::string server_;
};

// The console's only process (started from Explorer; here wine on a terminal
// of its own) ends its start-up with one more line and waits for Enter, so
// the window does not close with the text unread.
TEST_P(WineConsole, AConsoleOfItsOwnWaitsForEnterBeforeItCloses) {
  ASSERT_TRUE(winePrefixReady());
  const TempDir dir;
  const std::string status = dir.path() + "/status";
  const Tmux tmux;
  ASSERT_TRUE(tmux.start("'" + wine64() + "' '" + wineExe() + "' --tokne x; echo \\$? > '" + status + "'"));
  ASSERT_TRUE(waitFor([&] { return tmux.screen().find("按回车键退出…") != std::string::npos; }, client().startBound()))
      << tmux.screen();
  EXPECT_THAT(tmux.screen(), HasSubstr("flag provided but not defined: -tokne"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(status)) << "ended without waiting for Enter";
  ASSERT_TRUE(tmux.run("send-keys Enter"));
  ASSERT_TRUE(waitFor([&] { return readFile(status) == "2\n"; }, kStepBound)) << readFile(status);
}

// Started by another program from its console window, the client waits for
// Enter only where a person could press it. Service wrappers and schedulers
// start it with CREATE_NO_WINDOW: a console of its own that nobody sees,
// where a wait would last for ever.
TEST_P(WineConsole, StartedByAProgramItWaitsOnlyWhereSomeoneCouldPressEnter) {
  ASSERT_TRUE(winePrefixReady());
  struct Case {
    const char* flag;
    const char* result;
  } cases[] = {
      // The launcher's console, which outlives the client.
      {"none", "status 2"},
      {"CREATE_NO_WINDOW", "status 2"},
      {"DETACHED_PROCESS", "status 2"},
      // On Windows a window of its own, where the client waits; wine's new
      // console on a terminal has no window, so this shows only that a
      // console without one does not wait.
      {"CREATE_NEW_CONSOLE", "status 2"},
  };
  const TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    const std::string result = dir.path() + "/" + c.flag;
    const Tmux tmux;
    // The launcher's bound is for a client that waits: only a failure reaches it.
    ASSERT_TRUE(tmux.start("'" + wine64() + "' '" + std::string(QM_WINE_LAUNCHER) + "' '" + windowsPath(result) + "' " +
                           c.flag + " 20000 '" + windowsPath(wineExe()) + "' --tokne x"));
    EXPECT_TRUE(waitFor([&] { return !readFile(result).empty(); }, kStepBound)) << tmux.screen();
    EXPECT_EQ(readFile(result), c.result);
  }
}

INSTANTIATE_TEST_SUITE_P(, WineConsole, ::testing::Values(ClientBuild::Wine), clientBuildName);

}  // namespace
}  // namespace qm::test
