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
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "e2e/process_env.hpp"
#include "support/child_process.hpp"
#include "support/local_app.hpp"
#include "support/log_lines.hpp"
#include "support/test_relay.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The relay's side of every tunnel lives in this process, and the client and
// the holder of the local ends inherit its limit: raise the hard limit where
// we may and the soft one to it. False when the hard limit stays below wanted.
bool raiseOwnFileLimit(rlim_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_max < wanted) {
    rlimit raised{wanted, wanted};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return true;
  }
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_max >= wanted;
}

// Counts what the relay's scripts report from the relay's thread; the test
// thread waits on it, each wait bounded.
class Counter {
 public:
  void bump() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool waitFor(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }
  int value() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class Soak : public ::testing::Test {
 protected:
  static constexpr rlim_t kWantedFileLimit = 65'536;

  static void SetUpTestSuite() {
    const bool raised = raiseOwnFileLimit(kWantedFileLimit);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (raised) {
      std::printf("open-file limit: soft %llu, hard %llu\n", static_cast<unsigned long long>(lim.rlim_cur),
                  static_cast<unsigned long long>(lim.rlim_max));
    } else {
      std::printf("open-file hard limit stays at %llu: raising it to %llu is not permitted here\n",
                  static_cast<unsigned long long>(lim.rlim_max), static_cast<unsigned long long>(kWantedFileLimit));
    }
  }

  void startClient(int port) {
    client_ = std::make_unique<ChildProcess>(
        kClient, std::vector<std::string>{"--token", "soak", "--local-port", std::to_string(port)});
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
  co_return sent&& received&& out == back;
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
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  constexpr int kWanted = 10'000;
  constexpr int kPort = 6201;
  // Forked before any thread of ours starts.
  ConnectionHolder holder(kPort);
  Counter upgraded;
  auto relay = startRelay([&upgraded](RelaySession& s) -> Task<void> {
    if (Error failed = co_await s.acceptUpgrade()) co_return;
    upgraded.bump();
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
  const auto logTail = [this] {
    const std::string err = client_->err();
    return "client log ends:\n" + err.substr(err.size() - std::min<std::size_t>(2000, err.size()));
  };
  const auto openBatch = [&](int batch, int opened) {
    ASSERT_TRUE(holder.open(batch));
    ASSERT_TRUE(upgraded.waitFor(opened, 60s)) << upgraded.value() << " of " << opened << " upgraded\n" << logTail();
    ASSERT_TRUE(client_->waitForErr("隧道已建立", 60s, opened)) << logTail();
  };
  // The client's own descriptors grow with its event loops (one per core), and
  // its signal watcher opens some only after the banner: counted once a first
  // tunnel is up, so the run is sized from what the client really holds. Where
  // the hard limit cannot be raised, as many tunnels as it leaves room for, with
  // a few spare for the lookups of a batch in flight.
  const std::size_t startRss = residentBytes(client_->pid());
  const auto started = std::chrono::steady_clock::now();
  openBatch(1, 1);
  if (HasFatalFailure()) return;
  const int ownDescriptors = openDescriptors(client_->pid()) - 2;
  constexpr int kSpare = 16;
  const int tunnels =
      static_cast<int>(std::min<rlim_t>(kWanted, (lim.rlim_max - static_cast<rlim_t>(ownDescriptors + kSpare)) / 2));
  std::printf("client holds %d descriptors of its own\n", ownDescriptors);
  if (tunnels < kWanted) {
    std::printf("open-file hard limit %llu leaves room for %d idle tunnels, not %d\n",
                static_cast<unsigned long long>(lim.rlim_max), tunnels, kWanted);
  }
  // In batches, each established before the next starts: no dial ever shares
  // the two cores with more than a batch of others, so none comes near its
  // handshake budget. The bound per batch only catches a client that hangs.
  constexpr int kBatch = 250;
  for (int opened = 1; opened < tunnels;) {
    const int batch = std::min(kBatch, tunnels - opened);
    opened += batch;
    openBatch(batch, opened);
    if (HasFatalFailure()) return;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t rss = residentBytes(client_->pid());
  const std::size_t perTunnel = rss > startRss ? (rss - startRss) / static_cast<std::size_t>(tunnels) : 0;
  const int descriptors = openDescriptors(client_->pid());
  std::printf(
      "%d idle tunnels established in %.1f s; client RSS %zu MiB (%zu KiB at start), %zu KiB a tunnel, "
      "%d descriptors\n",
      tunnels, seconds, rss / kMiB, startRss / 1024, perTunnel / 1024, descriptors);
  EXPECT_EQ(upgraded.value(), tunnels);
  EXPECT_GE(descriptors, 2 * tunnels);
  // An idle tunnel holds at most its three 64 KiB buffers and its TLS state;
  // pages of the buffers that no data has touched need not even be resident.
  EXPECT_LE(perTunnel, 256u * 1024);
  const std::string err = client_->err();
  EXPECT_EQ(countMessages(err, "隧道已建立"), tunnels);
  EXPECT_EQ(countMessages(err, "隧道连接失败"), 0) << logTail();
  EXPECT_EQ(countMessages(err, "接受连接失败"), 0) << logTail();
}

TEST_F(Soak, TwentyThousandTunnelsInSequenceLeaveNothingBehind) {
  // SOAK_SEQUENCE_TUNNELS shortens the run on a machine too busy for it.
  const char* wanted = std::getenv("SOAK_SEQUENCE_TUNNELS");
  const int kTunnels = wanted != nullptr ? std::max(std::atoi(wanted), 1'000) : 20'000;
  const int kWarmUp = kTunnels / 10;
  constexpr int kPort = 6202;
  auto relay = startRelay(echoScript());
  startClient(kPort);
  auto oneTunnel = [&](int i) {
    LocalApp app(kPort);
    const std::string text = "round " + std::to_string(i);
    return app.sendAll(text) && app.readText(text.size()) == text;
  };
  // The signal watcher opens its descriptors after the banner, before the
  // accept loop starts: the idle count waits until a first tunnel has come
  // and gone, and the client holds the sockets it held before it again.
  const int startSockets = openSockets(client_->pid());
  int failed = oneTunnel(0) ? 0 : 1;
  ASSERT_TRUE(client_->waitForErr("本地连接已关闭", 10s, 1));
  for (int i = 0; i < 200 && openSockets(client_->pid()) > startSockets; ++i) std::this_thread::sleep_for(50ms);
  const auto idleTargets = openDescriptorTargets(client_->pid());
  const int idleDescriptors = static_cast<int>(idleTargets.size());
  std::size_t warmRss = 0, highestRss = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i < kTunnels; ++i) {
    if (!oneTunnel(i)) ++failed;
    if (i + 1 == kWarmUp) warmRss = residentBytes(client_->pid());
    if ((i + 1) % kWarmUp == 0) {
      const std::size_t rss = residentBytes(client_->pid());
      highestRss = std::max(highestRss, rss);
      std::printf("  %d tunnels, %.1f s: RSS %zu KiB, %d descriptors\n", i + 1,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), rss / 1024,
                  openDescriptors(client_->pid()));
      std::fflush(stdout);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Every tunnel has ended once the client says its local connection is
  // closed; the relay connection may still be sending its close alert then.
  EXPECT_TRUE(client_->waitForErr("本地连接已关闭", 60s, kTunnels));
  for (int i = 0; i < 600 && openDescriptors(client_->pid()) != idleDescriptors; ++i) std::this_thread::sleep_for(50ms);
  const auto endTargets = openDescriptorTargets(client_->pid());
  const int endDescriptors = static_cast<int>(endTargets.size());
  const std::size_t endRss = residentBytes(client_->pid());
  std::printf(
      "%d tunnels in sequence in %.1f s: descriptors %d idle, %d after; RSS %zu KiB after %d, %zu KiB after "
      "%d, highest %zu KiB\n",
      kTunnels, seconds, idleDescriptors, endDescriptors, warmRss / 1024, kWarmUp, endRss / 1024, kTunnels,
      highestRss / 1024);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(endDescriptors, idleDescriptors)
      << "idle: " << ::testing::PrintToString(idleTargets) << "\nafter: " << ::testing::PrintToString(endTargets);
  // Flat: after warm-up the allocator's own ups and downs stay near 100 KiB,
  // while a leak of 64 bytes a tunnel over the 18,000 after it passes 1 MiB.
  constexpr std::size_t kFlat = kMiB;
  EXPECT_LT(highestRss, warmRss + kFlat);
  EXPECT_LT(endRss, warmRss + kFlat);
  const std::string err = client_->err();
  EXPECT_EQ(countMessages(err, "隧道已建立"), kTunnels);
  EXPECT_EQ(countMessages(err, "隧道异常"), 0);
}

}  // namespace
}  // namespace qm::test
