#include "e2e/test_client.hpp"

#include <cstdlib>

#include "e2e/process_env.hpp"
#ifdef QM_WINE_CLIENT
#include "wine/wine_prefix.hpp"
#endif

namespace qm::test {

namespace {

using namespace std::chrono_literals;

class LinuxClient : public TestClient {
 public:
  ClientBuild build() const override { return ClientBuild::Linux; }
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                      ChildProcess::Options options) const override {
    return std::make_unique<ChildProcess>(kClient, args, std::move(options));
  }
  std::string programPath() const override { return kClient; }
  // Trusted through SSL_CERT_FILE, which the test environment points at this process's CA.
  ServerCredentials credentials(CertKind kind) const override { return serverCredentials(kind); }
  std::chrono::milliseconds startBound() const override { return 10s; }
};

}  // namespace

const TestClient& testClient(ClientBuild build) {
  static const LinuxClient kLinux;
  switch (build) {
    case ClientBuild::Linux: return kLinux;
    case ClientBuild::Wine:
#ifdef QM_WINE_CLIENT
      return wineClient();
#else
      break;
#endif
  }
  ADD_FAILURE() << "this test binary has no Wine client";
  std::abort();
}

std::vector<ClientBuild> clientBuilds() {
#ifdef QM_WINE_CLIENT
  return {ClientBuild::Linux, ClientBuild::Wine};
#else
  return {ClientBuild::Linux};
#endif
}

std::string clientBuildName(const ::testing::TestParamInfo<ClientBuild>& info) {
  return info.param == ClientBuild::Wine ? "Wine" : "Linux";
}

}  // namespace qm::test
