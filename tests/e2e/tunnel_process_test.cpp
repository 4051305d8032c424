// The client as a process carrying tunnels through the test relay over real TLS.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "e2e/client_fixture.hpp"
#include "e2e/process_env.hpp"
#include "support/child_process.hpp"
#include "support/local_app.hpp"
#include "support/log_lines.hpp"
#include "support/test_relay.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kLocalPort = 6000;

// What a relay script measured of the data the client sent it.
struct Received {
  std::mutex mu;
  std::uint64_t bytes = 0;
  std::size_t largestMessage = 0;
  std::uint64_t messages = 0;
  Digest digest;
  std::string hex;  // set when the client's stream ended
  std::atomic<bool> done{false};
};

// Upgrades, then hashes every data message until the client ends.
RelayScript hashingSink(std::shared_ptr<Received> into) {
  return [into](RelaySession& s) -> Task<void> {
    if (Error failed = co_await s.acceptUpgrade()) co_return;
    s.stopRecordingFrames();
    for (;;) {
      auto [frame, err] = co_await s.readFrame();
      if (err) break;
      std::lock_guard lock(into->mu);
      into->bytes += frame.payload.size();
      into->largestMessage = std::max(into->largestMessage, frame.payload.size());
      ++into->messages;
      into->digest.add(frame.payload);
    }
    std::lock_guard lock(into->mu);
    into->hex = into->digest.hex();
    into->done = true;
  };
}

class TunnelProcess : public ClientProcessTest {
 protected:
  void startClient(const std::string& token = "tok", int port = kLocalPort) { launchClient(token, port); }

  // Starts the client with standard error a pipe that nobody reads, and gives
  // the connection that showed it listens (nullptr, and a failure, if it never did).
  std::unique_ptr<LocalApp> startClientWithUnreadOutput() {
    client_ = startProcess({"--token", "tok", "--local-port", std::to_string(kLocalPort)},
                           {.extraEnv = {}, .stallErr = false, .holdErr = true});
    std::unique_ptr<LocalApp> probe;
    const bool listening =
        waitFor([&] { return (probe = std::make_unique<LocalApp>(kLocalPort))->connected(); }, client().startBound());
    EXPECT_TRUE(listening) << "the client never listened";
    return listening ? std::move(probe) : nullptr;
  }
};

TEST_P(TunnelProcess, LocalEndIsANormalEnd) {
  auto relay = startRelay([](RelaySession& s) -> Task<void> {
    if (Error failed = co_await s.acceptUpgrade()) co_return;
    co_await s.waitPeerEnd();
  });
  startClient();
  LocalApp app(kLocalPort);
  ASSERT_TRUE(app.connected());
  const std::string label = app.label();
  ASSERT_TRUE(waitLine("隧道已建立")) << client_->err();
  ASSERT_TRUE(app.sendAll("hello"));
  ASSERT_TRUE(relay->waitSession(0, [](const SessionLog& l) { return !l.frames.empty(); }));
  app.close();
  ASSERT_TRUE(waitLine("本地连接已关闭"));
  EXPECT_THAT(tunnelLines(),
              ElementsAre("收到本地连接: " + label, "隧道已建立 [" + label + "]", "本地连接已关闭: " + label));
  const auto log = relay->waitSession(0, [](const SessionLog& l) { return l.end != PeerEnd::Open; });
  ASSERT_TRUE(log);
  ASSERT_EQ(log->frames.size(), 1u);
  EXPECT_EQ(log->frames[0].opcode, kBinary);
  EXPECT_EQ(log->frames[0].text(), "hello");
  EXPECT_EQ(log->end, PeerEnd::CloseAlert);
  EXPECT_EQ(log->sni, "localhost");
}

TEST_P(TunnelProcess, RelayEndingsAndTheirLogLines) {
  struct Case {
    std::string name;
    std::vector<OutFrame> frames;
    bool dropAfter;
    std::string delivered;               // bytes the local application receives first
    std::string abnormal;                // the "隧道异常" report, empty for a normal end
    std::optional<std::uint16_t> reply;  // close code the relay gets back
  };
  // Only the header of an over-limit message: the client refuses it there.
  OutFrame overLimit = dataFrame(kBinary, "o");
  overLimit.declaredLength = 11'010'049;
  const std::vector<Case> cases{
      {"close 1000", {dataFrame(kBinary, "bin"), closeFrame(1000, "done")}, false, "bin", "", 1000},
      {"close 1001", {closeFrame(1001)}, false, "", "", 1001},
      {"text message", {dataFrame(kText, "t\xe2\x9c\x85\xff"), closeFrame(1000)}, false, "t\xe2\x9c\x85\xff", "", 1000},
      {"close 1008",
       {closeFrame(1008, "token revoked")},
       false,
       "",
       "WS读取错误: websocket: close 1008 (policy violation): token revoked",
       1008},
      {"empty close",
       {closeFrame(std::nullopt)},
       false,
       "",
       "WS读取错误: websocket: close 1005 (no status)",
       std::nullopt},
      {"bad close code", {closeFrame(999)}, false, "", "WS读取错误: websocket: bad close code 999", 1002},
      {"over limit", {overLimit}, false, "", "WS读取错误: websocket: read limit exceeded", 1009},
      {"dropped",
       {dataFrame(kBinary, "x")},
       true,
       "x",
       "WS读取错误: websocket: close 1006 (abnormal closure): unexpected EOF",
       std::nullopt},
  };
  startClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = startRelay([&c](RelaySession& s) -> Task<void> {
      if (Error failed = co_await s.acceptUpgrade()) co_return;
      for (const auto& f : c.frames) {
        if (Error failed = co_await s.sendFrame(f)) co_return;
      }
      if (c.dropAfter) {
        co_await s.closeTcp();
      } else {
        co_await s.waitPeerEnd();
      }
    });
    const int closedBefore = countMessages(client_->err(), "本地连接已关闭");
    LocalApp app(kLocalPort);
    ASSERT_TRUE(app.connected());
    const std::string label = app.label();
    EXPECT_EQ(app.readText(c.delivered.size()), c.delivered);
    EXPECT_TRUE(app.waitEnd());
    ASSERT_TRUE(waitLine("本地连接已关闭: " + label));
    std::vector<std::string> expected{"收到本地连接: " + label, "隧道已建立 [" + label + "]"};
    if (!c.abnormal.empty()) expected.push_back("隧道异常 [" + label + "]: " + c.abnormal);
    expected.push_back("本地连接已关闭: " + label);
    auto lines = tunnelLines();
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(expected.size()));
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(countMessages(client_->err(), "本地连接已关闭"), closedBefore + 1);
    const auto log = relay->waitSession(0, [](const SessionLog& l) { return l.end != PeerEnd::Open; });
    ASSERT_TRUE(log);
    std::optional<std::uint16_t> reply;
    for (const auto& f : log->frames) {
      if (f.opcode == kClose) reply = f.closeCode;
    }
    EXPECT_EQ(reply, c.reply);
  }
}

TEST_P(TunnelProcess, DialFailuresCloseTheLocalConnection) {
  startClient("very-secret-token");
  {
    // Nothing listens at the relay's port.
    LocalApp app(kLocalPort);
    const std::string label = app.label();
    EXPECT_TRUE(app.waitEnd());
    ASSERT_TRUE(waitLine("本地连接已关闭: " + label));
    const auto lines = tunnelLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "收到本地连接: " + label);
    EXPECT_THAT(lines[1], StartsWith("隧道连接失败 [" + label + "]: dial tcp "));
    EXPECT_EQ(lines[2], "本地连接已关闭: " + label);
  }
  auto relay = startRelay([](RelaySession& s) -> Task<void> { co_await s.refuseUpgrade(403, "token rejected"); });
  LocalApp app(kLocalPort);
  const std::string label = app.label();
  EXPECT_TRUE(app.waitEnd());
  ASSERT_TRUE(waitLine("本地连接已关闭: " + label));
  const auto lines = tunnelLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "隧道连接失败 [" + label + "]: websocket: bad handshake");
  EXPECT_EQ(lines[5], "本地连接已关闭: " + label);
  EXPECT_THAT(client_->err(), Not(HasSubstr("very-secret-token")));
}

TEST_P(TunnelProcess, TokenReachesTheRelayUnencodedAndNeverTheLog) {
  auto relay = startRelay([](RelaySession& s) -> Task<void> { co_await s.refuseUpgrade(401, ""); });
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a&b=1?c%2 d", "GET /qm/ws/tunnel?token=a&b=1?c%2 d HTTP/1.1"},
      {"cut#after-hash", "GET /qm/ws/tunnel?token=cut HTTP/1.1"},
      // Exactly the UTF-8 bytes of what was typed: no code page on the way,
      // and a full-width "＃" is no "#".
      {"令牌ABC", "GET /qm/ws/tunnel?token=令牌ABC HTTP/1.1"},
      {"全角＃café", "GET /qm/ws/tunnel?token=全角＃café HTTP/1.1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const int port = kLocalPort + 1 + static_cast<int>(i);
    startClient(cases[i].first, port);
    LocalApp app(port);
    EXPECT_TRUE(app.waitEnd());
    const auto log = relay->waitSession(i, [](const SessionLog& l) { return !l.requestLine.empty(); });
    ASSERT_TRUE(log);
    EXPECT_EQ(log->requestLine, cases[i].second);
    ASSERT_TRUE(waitLine("本地连接已关闭"));
    EXPECT_THAT(client_->err(), Not(HasSubstr(cases[i].first.substr(0, 3))));
    client_.reset();
  }
  // A token the URL cannot carry fails the dial without showing any of it.
  startClient("bad#%zz-secret", kLocalPort + 10);
  LocalApp app(kLocalPort + 10);
  EXPECT_TRUE(app.waitEnd());
  ASSERT_TRUE(waitLine("本地连接已关闭"));
  EXPECT_EQ(tunnelLines()[1], "隧道连接失败 [" + app.label() + "]: parse \"wss://localhost:" +
                                  std::to_string(kRelayPort) + "/qm/ws/tunnel\": invalid URL escape");
  EXPECT_THAT(client_->err(), Not(HasSubstr("secret")));
  EXPECT_EQ(relay->sessionCount(), cases.size());
}

TEST_P(TunnelProcess, BulkUpstreamArrivesIntactInMessagesOfAtMost64KiB) {
  auto received = std::make_shared<Received>();
  auto relay = startRelay(hashingSink(received));
  startClient();
  const auto data = randomBytes(64 * kMiB, 1);
  LocalApp app(kLocalPort);
  ASSERT_TRUE(waitLine("隧道已建立"));
  // Writes far larger than a message: the client splits them by its reads.
  for (std::size_t off = 0; off < data.size(); off += 4 * kMiB) {
    ASSERT_TRUE(app.sendAll(std::span(data).subspan(off, 4 * kMiB)));
  }
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(received->mu);
    return received->bytes == data.size();
  }));
  app.close();
  ASSERT_TRUE(waitFor([&] { return received->done.load(); }));
  std::lock_guard lock(received->mu);
  EXPECT_EQ(received->hex, hexDigest(data));
  EXPECT_LE(received->largestMessage, 65'536u);
  EXPECT_GE(received->messages, data.size() / 65'536);
}

TEST_P(TunnelProcess, BulkDownstreamArrivesIntact) {
  constexpr std::uint64_t kBytes = 64 * kMiB;
  auto relay = startRelay(sinkSourceScript(kBytes, 65'536));
  startClient();
  LocalApp app(kLocalPort);
  const auto got = app.readExactly(kBytes);
  ASSERT_EQ(got.size(), kBytes);
  for (std::uint64_t i = 0; i < kBytes; ++i) {
    if (got[i] != patternByte(i)) FAIL() << "byte " << i << " differs";
  }
}

// Echoes every message from a writer of its own and sends a ping after every
// tenth message; counts the pongs. Its queue holds the whole stream, so its
// reading never waits for its writing: a relay that stopped reading while the
// client waits to answer a ping would see that pong dropped after its deadline.
struct PingingEcho {
  std::atomic<int> pings{0}, pongs{0};
  std::atomic<bool> pongsInOrder{true};

  RelayScript script() {
    return [this](RelaySession& s) -> Task<void> {
      if (Error failed = co_await s.acceptUpgrade()) co_return;
      s.stopRecordingFrames();
      using Queue = asio::experimental::channel<void(std::error_code, std::vector<std::uint8_t>)>;
      Queue queue(s.executor(), 4096);
      auto reader = [&]() -> Task<void> {
        for (;;) {
          auto [frame, err] = co_await s.readFrame();
          if (err) break;
          if (frame.opcode == kPong) {
            if (frame.text() != "ping-" + std::to_string((pongs + 1) * 10)) pongsInOrder = false;
            ++pongs;
            continue;
          }
          auto [ec] = co_await queue.async_send(std::error_code(), std::move(frame.payload),
                                                asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) break;
        }
        queue.close();
      };
      auto writer = [&]() -> Task<void> {
        for (int n = 1;; ++n) {
          auto [ec, payload] = co_await queue.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          OutFrame echo = dataFrame(kBinary, "");
          echo.payload = std::move(payload);
          if (Error failed = co_await s.sendFrame(echo)) co_return;
          if (n % 10 == 0) {
            ++pings;
            if (Error failed = co_await s.sendFrame(dataFrame(kPing, "ping-" + std::to_string(n)))) co_return;
          }
        }
      };
      using namespace asio::experimental::awaitable_operators;
      co_await (reader() && writer());
    };
  }
};

TEST_P(TunnelProcess, BothWaysAtOnceWithPingsFromTheRelay) {
  auto echo = std::make_shared<PingingEcho>();
  auto relay = startRelay(echo->script());
  startClient();
  const auto data = randomBytes(64 * kMiB, 2);
  LocalApp app(kLocalPort);
  std::vector<std::uint8_t> back;
  std::thread reader([&] { back = app.readExactly(data.size()); });
  for (std::size_t off = 0; off < data.size(); off += kMiB) {
    ASSERT_TRUE(app.sendAll(std::span(data).subspan(off, kMiB)));
  }
  reader.join();
  EXPECT_EQ(hexDigest(back), hexDigest(data));
  // Every ping sent before the data was back has been answered, in order.
  ASSERT_TRUE(waitFor([&] { return echo->pongs >= echo->pings; }));
  EXPECT_GE(echo->pings.load(), 100);
  EXPECT_TRUE(echo->pongsInOrder);
  EXPECT_EQ(countMessages(client_->err(), "隧道异常"), 0);
}

TEST_P(TunnelProcess, TunnelsAreIndependent) {
  auto relay = startRelay(echoScript());
  startClient();
  LocalApp first(kLocalPort), second(kLocalPort);
  ASSERT_TRUE(waitLine("隧道已建立", 2));
  ASSERT_TRUE(first.sendAll("one"));
  ASSERT_TRUE(second.sendAll("two"));
  EXPECT_EQ(first.readText(3), "one");
  EXPECT_EQ(second.readText(3), "two");
  first.close();
  ASSERT_TRUE(waitLine("本地连接已关闭"));
  ASSERT_TRUE(second.sendAll("still here"));
  EXPECT_EQ(second.readText(10), "still here");
  EXPECT_EQ(relay->sessionCount(), 2u);
}

TEST_P(TunnelProcess, NothingIsLeftBehindAfterAThousandTunnels) {
  auto relay = startRelay(echoScript());
  startClient();
  auto oneTunnel = [&](int i) {
    LocalApp app(kLocalPort);
    const std::string text = "round " + std::to_string(i);
    ASSERT_TRUE(app.sendAll(text));
    ASSERT_EQ(app.readText(text.size()), text);
  };
  // What a tunnel would leave behind. Under wine only sockets count: its own
  // threads come and go with descriptors of theirs.
  const auto held = [&] { return client().isWine() ? openSockets(client_->pid()) : openDescriptors(client_->pid()); };
  const int idle = held();
  oneTunnel(0);
  ASSERT_TRUE(waitLine("本地连接已关闭", 1));
  // A closed relay connection lets go of its socket once its close alert is out.
  for (int i = 0; i < 100 && held() > idle; ++i) std::this_thread::sleep_for(50ms);
  const int before = held();
  for (int i = 1; i <= 1000; ++i) oneTunnel(i);
  ASSERT_TRUE(waitLine("本地连接已关闭", 1001));
  // The relay's side of each close may still be on its way; wait until the client let go.
  for (int i = 0; i < 200 && held() != before; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(held(), before);
  EXPECT_EQ(countMessages(client_->err(), "隧道异常"), 0);
}

// A console that takes nothing, like standard error piped to a pager that
// stopped, holds up no tunnel: the lines wait for it, every one of them, whole
// and in the order of the events.
TEST_P(TunnelProcess, AConsoleThatTakesNothingHoldsUpNoTunnel) {
  auto relay = startRelay(echoScript());
  std::unique_ptr<LocalApp> probe = startClientWithUnreadOutput();
  ASSERT_TRUE(probe);
  std::vector<std::string> labels{probe->label()};
  probe.reset();
  for (int i = 0; i < 1000; ++i) {
    // An address of its own for each: a port used again would make two tunnels' labels alike.
    LocalApp app(kLocalPort, "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
    const std::string text = "round " + std::to_string(i);
    ASSERT_TRUE(app.sendAll(text)) << i;
    ASSERT_EQ(app.readText(text.size()), text) << i;
    labels.push_back(app.label());
  }
  // The lines of all those tunnels are more than the pipe holds.
  ASSERT_TRUE(client_->waitStalledOnErr(kStepBound)) << "the console was never full";

  client_->releaseErr();
  ASSERT_TRUE(waitLine("本地连接已关闭", 1001));
  // Tunnels on different event loops may log side by side; each one's own
  // lines come in the order of its events.
  std::map<std::string, std::vector<std::string>> byTunnel;
  const auto lines = tunnelLines();
  for (const std::string& line : lines) {
    // "收到本地连接: <label>", "隧道已建立 [<label>]", "本地连接已关闭: <label>"
    const auto open = line.find_first_of(":[");
    ASSERT_NE(open, std::string::npos) << "torn: " << line;
    const std::size_t start = open + (line[open] == '[' ? 1 : 2);
    const std::size_t end = line.back() == ']' ? line.size() - 1 : line.size();
    byTunnel[line.substr(start, end - start)].push_back(line);
  }
  EXPECT_EQ(lines.size(), 3 * labels.size());
  for (const std::string& label : labels) {
    EXPECT_THAT(byTunnel[label],
                ElementsAre("收到本地连接: " + label, "隧道已建立 [" + label + "]", "本地连接已关闭: " + label));
  }
}

// Past its bound a console that takes nothing costs lines, never a tunnel nor
// the end of the process: a new tunnel still carries bytes, and the signal
// ends the client with status 0 and its line, followed by the count of the
// lines lost.
TEST_P(TunnelProcess, AConsoleStalledPastTheBoundLosesLinesNotTunnels) {
  // The client's bound for what waits for the console.
  constexpr int kPendingOutputBound = 4 << 20;
  std::unique_ptr<LocalApp> probe = startClientWithUnreadOutput();
  ASSERT_TRUE(probe);
  probe.reset();

  // No relay yet: each tunnel's dial fails at once, and it logs three lines of
  // more than 200 bytes in all. Together they are more than the bound and the
  // pipe hold. A tunnel that waited for the console would never end.
  constexpr int kTunnels = (kPendingOutputBound + (256 << 10)) / 200;
  constexpr int kThreads = 16;
  std::atomic<int> unended{0};
  std::vector<std::thread> apps;
  for (int t = 0; t < kThreads; ++t) {
    apps.emplace_back([&, t] {
      for (int i = t; i < kTunnels && unended == 0; i += kThreads) {
        LocalApp app(kLocalPort, "127.0." + std::to_string(1 + i / 250 % 250) + "." + std::to_string(1 + i % 250));
        if (!app.connected() || !app.waitEnd()) ++unended;
      }
    });
  }
  for (auto& app : apps) app.join();
  ASSERT_EQ(unended, 0) << "a tunnel was held up by the console";
  ASSERT_TRUE(client_->waitStalledOnErr(kStepBound)) << "the console was never full";

  auto relay = startRelay(echoScript());
  LocalApp late(kLocalPort);
  ASSERT_TRUE(late.sendAll("still carried"));
  EXPECT_EQ(late.readText(13), "still carried");

  // Windows has no SIGTERM of its own: wine ends on it, the client gets Ctrl+C.
  client_->signal(client().isWine() ? SIGINT : SIGTERM);
  client_->releaseErr();
  EXPECT_EQ(client_->wait(kStepBound), 0);
  const auto lines = logMessages(client_->err());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "收到退出信号，正在关闭…"), 1);
  const auto end = std::find(lines.begin(), lines.end(), "收到退出信号，正在关闭…");
  ASSERT_NE(end, lines.end());
  ASSERT_NE(end + 1, lines.end());
  int lost = 0;
  EXPECT_EQ(std::sscanf(end[1].c_str(), "日志输出受阻，丢弃了 %d 行", &lost), 1) << end[1];
  EXPECT_GT(lost, 0);
  EXPECT_EQ(end[1], "日志输出受阻，丢弃了 " + std::to_string(lost) + " 行");
  for (const auto& line : lines) ASSERT_FALSE(line.starts_with("!! ")) << "torn: " << line;
}

TEST_P(TunnelProcess, InterruptCutsOpenTunnelsWithoutCloseFrames) {
  auto relay = startRelay(echoScript());
  startClient();
  LocalApp first(kLocalPort), second(kLocalPort);
  ASSERT_TRUE(waitLine("隧道已建立", 2));
  ASSERT_TRUE(first.sendAll("x"));
  EXPECT_EQ(first.readText(1), "x");
  client_->signal(SIGINT);
  EXPECT_EQ(client_->wait(kStepBound), 0);
  EXPECT_EQ(countMessages(client_->err(), "收到退出信号，正在关闭…"), 1);
  EXPECT_EQ(countMessages(client_->err(), "本地连接已关闭"), 0);
  EXPECT_EQ(countMessages(client_->err(), "接受连接失败"), 0);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto log = relay->waitSession(i, [](const SessionLog& l) { return l.end != PeerEnd::Open; });
    ASSERT_TRUE(log);
    for (const auto& f : log->frames) EXPECT_NE(f.opcode, kClose);
    EXPECT_NE(log->end, PeerEnd::CloseAlert);
  }
  EXPECT_TRUE(first.waitEnd());
}

INSTANTIATE_TEST_SUITE_P(, TunnelProcess, ::testing::ValuesIn(clientBuilds()), clientBuildName);

}  // namespace
}  // namespace qm::test
