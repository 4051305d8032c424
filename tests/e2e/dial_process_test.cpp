// The client as a process reaching a relay name with several addresses, some
// of them silent: the name resolves through a hosts file of the test's own,
// bind-mounted over the system's in a mount namespace of the client's, and a
// packet filter drops the SYNs to the silent addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>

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
  }

  // Rewritten in place: the client's bind mount keeps the same file, and
  // the system resolver reads it at every lookup.
  void writeHosts(const std::string& text) {
    std::ofstream out(hosts_, std::ios::trunc);
    out << text;
  }

  void startClient() {
    ChildProcess::Options options;
    options.wrapper = {
        "/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts_};
    client_ = startProcess({"--token", "dial-token", "--local-port", std::to_string(kLocalPort)}, options);
    ASSERT_TRUE(client_->waitForErr("     端口: " + std::to_string(kLocalPort) + "\n", client().startBound()))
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
  startClient();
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

INSTANTIATE_TEST_SUITE_P(, DialProcess, ::testing::ValuesIn(clientBuilds()), clientBuildName);

}  // namespace
}  // namespace qm::test
