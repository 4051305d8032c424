#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace qm::test {

// The port of one of the servers that run-wine-tests.sh starts on the Linux
// side (tls_test_server.py), from QM_TLS_TEST_PORTS="name=port,..."; empty
// when the tests run without them.
inline std::string testServerPort(std::string_view name) {
  const char* env = std::getenv("QM_TLS_TEST_PORTS");
  std::string_view rest = env != nullptr ? env : "";
  while (!rest.empty()) {
    const std::string_view item = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    if (const auto eq = item.find('='); eq != std::string_view::npos && item.substr(0, eq) == name) {
      return std::string(item.substr(eq + 1));
    }
  }
  return {};
}

constexpr const char* kNeedsTestServers = "needs the test servers that run-wine-tests.sh starts";

}  // namespace qm::test
