#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/test_certs.hpp"

namespace qm::test {

// The builds of the client that the process tests run.
enum class ClientBuild { Linux, Wine };

// One build of the client as a test starts it: the Linux binary, or the
// Windows exe through wine64 in this test process's own prefix clone.
class TestClient {
 public:
  virtual ~TestClient() = default;

  virtual ClientBuild build() const = 0;
  // The client with args, its standard output and error captured.
  virtual std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                              ChildProcess::Options options = {}) const = 0;
  // The program path as the client sees its first argument.
  virtual std::string programPath() const = 0;
  // What a relay presents to be of kind for this build: the Linux client
  // trusts a CA made in this process, wine only the one of its prefix.
  virtual ServerCredentials credentials(CertKind kind) const = 0;
  // How long a start may take to show its first output or to end: only a hung
  // start reaches it. Wine's first start in a prefix clone takes seconds.
  virtual std::chrono::milliseconds startBound() const = 0;

  bool isWine() const { return build() == ClientBuild::Wine; }
};

const TestClient& testClient(ClientBuild build);

// The builds this test binary was made with: Linux, and Wine when the
// Windows exe was there to run.
std::vector<ClientBuild> clientBuilds();
// "Linux" or "Wine", the suffix of each case's name.
std::string clientBuildName(const ::testing::TestParamInfo<ClientBuild>& info);

}  // namespace qm::test
