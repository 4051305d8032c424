// The client as a process reaching a relay name with several addresses, some
// of them silent: the name resolves through a hosts file of the test's own,
// bind-mounted over the system's in a mount namespace of the client's, and a
// packet filter drops the SYNs to the silent addresses.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e/client_fixture.hpp"
#include "e2e/process_env.hpp"
#include "support/local_app.hpp"
#include "support/temp_dir.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

constexpr int kLocalPort = 6300;
constexpr const char* kSilentV6 = "2001:db8::5";
constexpr const char* kSilentV4 = "127.0.0.2";

// A name server on 127.0.0.53:53 (the port is the test's own, in its network
// namespace) that holds its answers until released, or drops the questions
// until then as one that recovers, and counts the queries by type: 127.0.0.1
// for A, no address for any other type.
class HeldNameServer {
 public:
  // What becomes of a question asked before release().
  enum class Early { kHold, kDrop };

  explicit HeldNameServer(Early early = Early::kHold) : early_(early) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.53", &addr.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~HeldNameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  HeldNameServer(const HeldNameServer&) = delete;
  HeldNameServer& operator=(const HeldNameServer&) = delete;

  bool ok() const { return ok_; }
  // Sends the answers held, if any; those asked from now on go out at once.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    heldQueries_ = queries_;
    for (const auto& [reply, to] : held_) send(reply, to);
    held_.clear();
  }
  // The queries by type: all of them, and those that came before release().
  std::map<int, int> queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }
  std::map<int, int> heldQueries() {
    std::lock_guard lock(mu_);
    return heldQueries_;
  }
  // Waits until a query of each of these types has come; false if one never did.
  bool waitForTypes(std::initializer_list<int> types, std::chrono::milliseconds bound) {
    return waitFor(
        [&] {
          std::lock_guard lock(mu_);
          return std::all_of(types.begin(), types.end(), [&](int t) { return queries_.count(t) > 0; });
        },
        bound);
  }

 private:
  using Bytes = std::vector<std::uint8_t>;
  void send(const Bytes& reply, const sockaddr_in& to) {
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      Bytes query(512);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      query.resize(static_cast<std::size_t>(n));
      // The question: labels up to the root, then type and class.
      std::size_t end = 12;
      while (end < query.size() && query[end] != 0) end += query[end] + 1u;
      if (end + 5 > query.size()) continue;
      const int type = query[end + 1] << 8 | query[end + 2];
      Bytes reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end + 5));
      reply[2] = 0x81, reply[3] = 0x80;  // a response, recursion available, no error
      reply[6] = 0, reply[7] = type == 1 ? 1 : 0;
      reply[8] = reply[9] = reply[10] = reply[11] = 0;
      if (type == 1) {
        // The question's name, type A, class IN, no time to live, 127.0.0.1.
        const Bytes answer{0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
        reply.insert(reply.end(), answer.begin(), answer.end());
      }
      std::lock_guard lock(mu_);
      ++queries_[type];
      if (released_) {
        send(reply, from);
      } else if (early_ == Early::kHold) {
        held_.emplace_back(std::move(reply), from);
      }  // else dropped: the resolver asks again once its timeout is over
    }
  }

  const Early early_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  bool released_ = false;
  std::vector<std::pair<Bytes, sockaddr_in>> held_;
  std::map<int, int> queries_, heldQueries_;
};

class DialProcess : public ClientProcessTest {
 protected:
  void SetUp() override {
    ClientProcessTest::SetUp();
    if (IsSkipped()) return;
    // The test runs in a network namespace of its own: these change nothing
    // outside it.
    const std::string setup = std::string("ip -6 addr replace ") + kSilentV6 +
                              "/128 dev lo && "
                              "nft -f - <<'EOF'\n"
                              "table inet qmdial\n"
                              "delete table inet qmdial\n"
                              "table inet qmdial {\n"
                              "  chain out {\n"
                              "    type filter hook output priority 0;\n"
                              "    ip6 daddr " +
                              kSilentV6 + " tcp flags & (syn | ack) == syn drop\n    ip daddr " + kSilentV4 +
                              " tcp flags & (syn | ack) == syn drop\n"
                              "  }\n"
                              "}\n"
                              "EOF";
    ASSERT_EQ(std::system(setup.c_str()), 0) << setup;
    hosts_ = dir_.path() + "/hosts";
    writeHosts("127.0.0.1 localhost\n");
    // One try, and long enough that an answer held for the test is never asked again.
    std::ofstream(dir_.path() + "/resolv.conf") << "nameserver 127.0.0.53\noptions timeout:30 attempts:1\n";
  }

  // Rewritten in place: the client's bind mount keeps the same file, and
  // the system resolver reads it at every lookup.
  void writeHosts(const std::string& text) {
    std::ofstream out(hosts_, std::ios::trunc);
    out << text;
  }

  // Each test listens on a port of its own (see launchClient).
  void startClient(int port) {
    ChildProcess::Options options;
    options.wrapper = {"/usr/bin/unshare",
                       "-m",
                       "/bin/sh",
                       "-c",
                       "mount --bind \"$0/hosts\" /etc/hosts && mount --bind \"$0/resolv.conf\" /etc/resolv.conf && "
                       "exec \"$@\"",
                       dir_.path()};
    client_ = startProcess({"--token", "dial-token", "--local-port", std::to_string(port)}, options);
    ASSERT_TRUE(client_->waitForErr("     端口: " + std::to_string(port) + "\n", client().startBound()))
        << client_->err();
  }

  TempDir dir_;
  std::string hosts_;
};

// Each case is what a user's network may give; a silent first address no
// longer costs the tunnel, and everything silent still fails at the budget
// with the timeout of the first address.
TEST_P(DialProcess, ARelayNameWithSilentAddressesIsReachedThroughTheOneThatAnswers) {
  struct Case {
    std::string name;
    std::string hosts;
    std::string relayAddress;  // empty: no relay anywhere
    std::string failure;       // empty: the tunnel comes up
  };
  const std::string port = std::to_string(kRelayPort);
  const std::vector<Case> cases{
      {"a silent IPv6 address first, then a working IPv4 one",
       std::string(kSilentV6) + " localhost\n127.0.0.1 localhost\n", "127.0.0.1", ""},
      {"two IPv4 addresses, the first silent", std::string(kSilentV4) + " localhost\n127.0.0.3 localhost\n",
       "127.0.0.3", ""},
      {"every address silent", std::string(kSilentV6) + " localhost\n" + kSilentV4 + " localhost\n", "",
       "dial tcp [" + std::string(kSilentV6) + "]:" + port + ": i/o timeout"},
  };
  startClient(kLocalPort);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeHosts(c.hosts);
    std::unique_ptr<TestRelay> relay;
    if (!c.relayAddress.empty()) relay = startRelay(echoScript(), {.address = c.relayAddress});
    const auto start = std::chrono::steady_clock::now();
    LocalApp app(kLocalPort);
    const std::string label = app.label();
    if (c.failure.empty()) {
      ASSERT_TRUE(waitLine("隧道已建立 [" + label + "]"));
      ASSERT_TRUE(app.sendAll("over the answering address"));
      EXPECT_EQ(app.readText(26), "over the answering address");
    } else {
      ASSERT_TRUE(waitLine("隧道连接失败 [" + label + "]: " + c.failure));
      EXPECT_TRUE(app.waitEnd());
    }
    // For the record, not a bound: how long the dial took.
    std::cout << c.name << ": " << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
              << " s\n";
    app.close();
    ASSERT_TRUE(waitLine("本地连接已关闭: " + label));
  }
}

// Tunnels opened at once, while the name server takes its time, share one
// lookup and all come up once it answers: while the answers are held, one
// query of each type comes; over the whole run, fewer than one lookup per
// tunnel (a dial whose thread the system put aside past the answer asks
// again).
TEST_P(DialProcess, ABurstOfTunnelsSharesOneLookup) {
  constexpr int kTunnels = 20;
  HeldNameServer names;
  ASSERT_TRUE(names.ok());
  writeHosts("127.0.0.1 not-the-relay\n");
  auto relay = startRelay(echoScript());
  startClient(kLocalPort + 1);
  std::vector<std::unique_ptr<LocalApp>> apps;
  for (int i = 0; i < kTunnels; ++i) apps.push_back(std::make_unique<LocalApp>(kLocalPort + 1));
  // A dial looks its name up on the loop turn that logs its connection; the
  // resolver's two questions may still be on their way.
  ASSERT_TRUE(waitLine("收到本地连接", kTunnels));
  ASSERT_TRUE(names.waitForTypes({1, 28}, kStepBound));
  names.release();
  ASSERT_TRUE(waitLine("隧道已建立", kTunnels));
  int total = 0;
  for (const auto& [type, count] : names.queries()) total += count;
  std::cout << "name server queries for " << kTunnels << " tunnels: " << total << "\n";
  EXPECT_EQ(names.heldQueries(), (std::map<int, int>{{1, 1}, {28, 1}}));
  EXPECT_LT(total, 2 * kTunnels);
}

// A name server that lost the first dial's questions and then recovered: a
// dial that starts well after that asks again and gets its answer at once
// instead of waiting with the first for its resolver's retry, 5 s after the
// lost questions; the first still comes up on that retry.
TEST_P(DialProcess, ADialAfterTheNameServerRecoveredDoesNotWaitForAnEarlierLookup) {
  using Clock = std::chrono::steady_clock;
  HeldNameServer names(HeldNameServer::Early::kDrop);
  ASSERT_TRUE(names.ok());
  // The resolver's defaults: the first retry comes 5 s after the lost questions.
  std::ofstream(dir_.path() + "/resolv.conf", std::ios::trunc)
      << "nameserver 127.0.0.53\noptions timeout:5 attempts:2\n";
  auto relay = startRelay(echoScript());
  const int port = kLocalPort + 2;
  startClient(port);
  // A tunnel first, its name from the hosts file: the second dial's time is
  // then its lookup's, not that of the process's first TLS handshake.
  {
    LocalApp warm(port);
    const std::string label = warm.label();
    ASSERT_TRUE(waitLine("隧道已建立 [" + label + "]"));
    warm.close();
    ASSERT_TRUE(waitLine("本地连接已关闭: " + label));
  }
  writeHosts("127.0.0.1 not-the-relay\n");
  ASSERT_TRUE(names.queries().empty());

  const auto firstStart = Clock::now();
  LocalApp first(port);
  ASSERT_TRUE(names.waitForTypes({1, 28}, kStepBound));
  names.release();
  // Twice the join window past the first lookup's start, and 4 s before its
  // retry: waiting for that retry would take twice the bound below.
  std::this_thread::sleep_for(1s);
  const auto secondStart = Clock::now();
  LocalApp second(port);
  ASSERT_TRUE(waitLine("隧道已建立 [" + second.label() + "]"));
  const auto secondUp = Clock::now() - secondStart;
  ASSERT_TRUE(waitLine("隧道已建立 [" + first.label() + "]"));
  const auto firstUp = Clock::now() - firstStart;
  // For the record: the second dial's own time, and the first one's retry.
  std::cout << "second dial up after " << std::chrono::duration<double>(secondUp).count() << " s, first after "
            << std::chrono::duration<double>(firstUp).count() << " s\n";
  EXPECT_LT(secondUp, 2s) << client_->err();
  // Each dial's first questions, and the first one's retry.
  EXPECT_EQ(names.queries(), (std::map<int, int>{{1, 3}, {28, 3}}));
  ASSERT_TRUE(second.sendAll("over its own lookup"));
  EXPECT_EQ(second.readText(19), "over its own lookup");
}

INSTANTIATE_TEST_SUITE_P(, DialProcess, ::testing::ValuesIn(clientBuilds()), clientBuildName);

}  // namespace
}  // namespace qm::test
