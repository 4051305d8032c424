#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process_env.hpp"
#include "e2e/test_client.hpp"
#include "support/child_process.hpp"
#include "support/log_lines.hpp"
#include "support/run_until.hpp"
#include "support/test_relay.hpp"

namespace qm::test {

// The cases the Windows exe cannot run under wine, by "Suite.Case", and why.
// Every other case runs on both builds.
inline const std::map<std::string, std::string>& wineLimits() {
  static const std::map<std::string, std::string> kLimits{
      {"ClientProcess.TerminateEndsWithStatusZero",
       "wine ends on SIGTERM by the signal, and the console close, logoff and shutdown events that stand for it on "
       "Windows need a console window or a session, which headless wine lacks (the Windows unit tests deliver them "
       "in-process)"},
  };
  return kLimits;
}

// The client as a process, of the build the parameter names, beside the test
// relay on the relay port of its build; waits on what it logs.
class ClientProcessTest : public ::testing::TestWithParam<ClientBuild> {
 protected:
  // Bounds a step after the client has started: only a hung test reaches it.
  static constexpr std::chrono::seconds kStepBound{30};

  void SetUp() override {
    if (!client().isWine()) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    name.erase(name.rfind('/'));
    if (const auto limit = wineLimits().find(name); limit != wineLimits().end()) GTEST_SKIP() << limit->second;
  }

  const TestClient& client() const { return testClient(GetParam()); }

  // A client process of this build that the test handles itself.
  std::unique_ptr<ChildProcess> startProcess(const std::vector<std::string>& args, ChildProcess::Options options = {}) {
    return client().start(args, std::move(options));
  }

  // Each test takes a listening port of its own: closed connections of an
  // earlier client may still hold the last one, and on Windows the client
  // binds without address reuse.
  void launchClient(const std::string& token, int port) {
    client_ = startProcess({"--token", token, "--local-port", std::to_string(port)});
    ASSERT_TRUE(client_->waitForErr("     端口: " + std::to_string(port) + "\n", client().startBound()))
        << client_->err();
  }

  // The relay presents credentials of options.cert that this build trusts,
  // unless options say which.
  std::unique_ptr<TestRelay> startRelay(RelayScript script, RelayOptions options = {}) {
    options.port = kRelayPort;
    if (options.credentials.certPem.empty()) options.credentials = client().credentials(options.cert);
    auto relay = std::make_unique<TestRelay>(std::move(script), options);
    EXPECT_FALSE(relay->error()) << relay->error().message();
    return relay;
  }

  // The messages the client logged after its banner.
  std::vector<std::string> tunnelLines() {
    auto all = logMessages(client_->err());
    return std::vector<std::string>(all.begin() + std::min<std::size_t>(9, all.size()), all.end());
  }

  // A failure shows the client's whole log, and its exit status if it ended:
  // a line that never comes says nothing of why by itself.
  ::testing::AssertionResult waitLine(const std::string& text, int occurrences = 1) {
    if (client_->waitForErr(text, kStepBound, occurrences)) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "no " << occurrences << "× \"" << text << "\" in the client's log";
    if (const auto status = client_->wait(std::chrono::milliseconds(0))) {
      failure << " (the client ended with status " << *status << ")";
    }
    return failure << ":\n" << client_->err();
  }

  std::unique_ptr<ChildProcess> client_;
};

}  // namespace qm::test
