// Load and soak runs of the client as a process: many tunnels at once moving
// data, many idle tunnels, and a long sequence of short tunnels. Each prints
// its figures; tests/soak/run.sh runs them in a private network namespace.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "support/child_process.hpp"
#include "support/local_app.hpp"
#include "support/log_lines.hpp"
#include "support/test_relay.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

const std::string kClient = QM_CLIENT;
constexpr std::uint16_t kRelayPort = QM_E2E_RELAY_PORT;
constexpr std::size_t kMiB = 1 << 20;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The relay's side of every tunnel lives in this process: raise the hard
// limit where we may and the soft one to it.
void raiseOwnFileLimit(rlim_t wanted) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < wanted) lim.rlim_max = wanted;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}



class Soak : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { raiseOwnFileLimit(65'536); }

  void startClient(int port) {
    client_ = std::make_unique<ChildProcess>(kClient,
                                             std::vector<std::string>{"--token", "soak", "--local-port", std::to_string(port)});
    ASSERT_TRUE(client_->waitForErr("     端口: " + std::to_string(port) + "\n", 10s)) << client_->err();
  }

  std::unique_ptr<TestRelay> startRelay(RelayScript script) {
    auto relay = std::make_unique<TestRelay>(std::move(script), RelayOptions{.port = kRelayPort});
    EXPECT_FALSE(relay->error()) << relay->error().message();
    return relay;
  }

  std::unique_ptr<ChildProcess> client_;
};

// One local application: sends its own 1 MiB and reads back as much from the
// echoing relay; true when what came back is what went out.
Task<bool> echoMiB(asio::ip::tcp::endpoint at, unsigned seed) {
  const auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  if (auto [ec] = co_await sock.async_connect(at, kAsTuple); ec) co_return false;
  std::vector<std::uint8_t> out(kMiB), back(kMiB);
  std::mt19937 gen(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  auto send = [&]() -> Task<bool> {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(out), kAsTuple);
    co_return !ec;
  };
  auto receive = [&]() -> Task<bool> {
    auto [ec, n] = co_await asio::async_read(sock, asio::buffer(back), kAsTuple);
    co_return !ec;
  };
  using namespace asio::experimental::awaitable_operators;
  const auto [sent, received] = co_await (send() && receive());
  co_return sent && received && out == back;
}

TEST_F(Soak, AThousandConcurrentTunnelsEachMovingOneMiBEachWay) {
  constexpr int kTunnels = 1000;
  constexpr int kPort = 6200;
  auto relay = startRelay(echoScript());
  startClient(kPort);
  asio::io_context io(1);
  std::atomic<int> intact{0}, finished{0};
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kTunnels; ++i) {
    asio::co_spawn(io, echoMiB({asio::ip::make_address("127.0.0.1"), kPort}, static_cast<unsigned>(i)),
                   [&](std::exception_ptr e, bool ok) {
                     if (!e && ok) ++intact;
                     ++finished;
                   });
  }
  io.run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d tunnels x 1 MiB each way: %d intact in %.1f s; client peak RSS %zu MiB\n", kTunnels, intact.load(),
              seconds, peakResidentBytes(client_->pid()) / kMiB);
  EXPECT_EQ(finished.load(), kTunnels);
  EXPECT_EQ(intact.load(), kTunnels);
  ASSERT_TRUE(client_->waitForErr("本地连接已关闭", 60s, kTunnels));
  EXPECT_EQ(countMessages(client_->err(), "隧道已建立"), kTunnels);
  EXPECT_EQ(countMessages(client_->err(), "隧道异常"), 0);
}

// The local ends of the idle tunnels live in a child process: with the relay
// here and the client's two sockets a tunnel, one process would need them all.
class ConnectionHolder {
 public:
  explicit ConnectionHolder(int port) {
    int toChild[2], fromChild[2];
    // Close-on-exec, or the client would inherit them and keep the child waiting.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      // Each request opens a batch; the parent closing its end ends the child.
      for (int batch = 0; ::read(toChild[0], &batch, sizeof batch) == sizeof batch;) {
        for (int i = 0; i < batch; ++i) {
          auto* app = new LocalApp(port);  // kept open until the child ends
          if (!app->connected()) ::_exit(2);
        }
        if (::write(fromChild[1], &batch, sizeof batch) != sizeof batch) ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    control_ = toChild[1];
    result_ = fromChild[0];
  }
  ~ConnectionHolder() {
    if (control_ >= 0) ::close(control_);
    if (result_ >= 0) ::close(result_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // Opens count more connections; true once all are connected.
  bool open(int count) {
    if (::write(control_, &count, sizeof count) != sizeof count) return false;
    int done = 0;
    return ::read(result_, &done, sizeof done) == sizeof done;
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1, result_ = -1;
};

TEST_F(Soak, TenThousandIdleTunnelsInOneProcess) {
  // Two descriptors a tunnel in the client: where the hard limit cannot be
  // raised past 20,000, as many as it leaves room for.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const int tunnels = static_cast<int>(std::min<rlim_t>(10'000, (lim.rlim_max - 32) / 2));
  constexpr int kPort = 6201;
  // Forked before any thread of ours starts.
  ConnectionHolder holder(kPort);
  std::atomic<int> upgraded{0};
  auto relay = startRelay([&upgraded](RelaySession& s) -> Task<void> {
    if (Error failed = co_await s.acceptUpgrade()) co_return;
    ++upgraded;
    co_await s.waitPeerEnd();
  });
  // Started with a low soft limit: the client must raise it to the hard one itself.
  rlimit low = lim;
  low.rlim_cur = 1024;
  ::setrlimit(RLIMIT_NOFILE, &low);
  startClient(kPort);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  rlimit clientLim{};
  ASSERT_EQ(::prlimit(client_->pid(), RLIMIT_NOFILE, nullptr, &clientLim), 0);
  std::printf("client open-file limit: soft %llu, hard %llu (started with soft 1024)\n",
              static_cast<unsigned long long>(clientLim.rlim_cur), static_cast<unsigned long long>(clientLim.rlim_max));
  EXPECT_EQ(clientLim.rlim_cur, lim.rlim_max);
  const auto started = std::chrono::steady_clock::now();
  // In batches: a burst of thousands of dials at once would spend the
  // handshake budget of the last ones on two shared cores.
  constexpr int kBatch = 250;
  for (int opened = 0; opened < tunnels;) {
    const int batch = std::min(kBatch, tunnels - opened);
    ASSERT_TRUE(holder.open(batch));
    opened += batch;
    for (int i = 0; i < 600 && upgraded < opened; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(upgraded.load(), opened) << client_->err().substr(client_->err().size() - std::min<std::size_t>(2000, client_->err().size()));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d idle tunnels: %d established in %.1f s; client RSS %zu MiB, %d descriptors\n", tunnels,
              upgraded.load(), seconds, residentBytes(client_->pid()) / kMiB, openDescriptors(client_->pid()));
  EXPECT_EQ(upgraded.load(), tunnels);
  EXPECT_GE(openDescriptors(client_->pid()), 2 * tunnels);
  EXPECT_EQ(countMessages(client_->err(), "隧道连接失败"), 0);
  EXPECT_EQ(countMessages(client_->err(), "接受连接失败"), 0);
}

TEST_F(Soak, TwentyThousandTunnelsInSequenceLeaveNothingBehind) {
  // SOAK_SEQUENCE_TUNNELS shortens the run on a machine too busy for it.
  const char* wanted = std::getenv("SOAK_SEQUENCE_TUNNELS");
  const int kTunnels = wanted != nullptr ? std::max(std::atoi(wanted), 1'000) : 20'000;
  const int kWarmUp = kTunnels / 10;
  constexpr int kPort = 6202;
  auto relay = startRelay(echoScript());
  startClient(kPort);
  const int idleDescriptors = openDescriptors(client_->pid());
  auto oneTunnel = [&](int i) {
    LocalApp app(kPort);
    const std::string text = "round " + std::to_string(i);
    return app.sendAll(text) && app.readText(text.size()) == text;
  };
  std::size_t warmRss = 0;
  int failed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kTunnels; ++i) {
    if (!oneTunnel(i)) ++failed;
    if (i + 1 == kWarmUp) warmRss = residentBytes(client_->pid());
    if ((i + 1) % 5'000 == 0) {
      std::printf("  %d tunnels, %.1f s\n", i + 1,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      std::fflush(stdout);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The last relay connections let go of their sockets once their close alerts are out.
  for (int i = 0; i < 200 && openDescriptors(client_->pid()) != idleDescriptors; ++i) std::this_thread::sleep_for(50ms);
  const std::size_t endRss = residentBytes(client_->pid());
  std::printf("%d tunnels in sequence in %.1f s: descriptors %d idle, %d after; RSS %zu KiB after %d, %zu KiB after %d\n",
              kTunnels, seconds, idleDescriptors, openDescriptors(client_->pid()), warmRss / 1024, kWarmUp,
              endRss / 1024, kTunnels);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(openDescriptors(client_->pid()), idleDescriptors);
  EXPECT_LT(endRss, warmRss + 2 * kMiB);
  EXPECT_EQ(countMessages(client_->err(), "隧道异常"), 0);
}

}  // namespace
}  // namespace qm::test
