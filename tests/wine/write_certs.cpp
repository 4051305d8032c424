// Writes the test CA and the server credentials the wine tests present into
// one folder, all from one CA: qm_wine_certs <dir>. The wine prefix trusts
// <dir>/ca.pem; the tests read <dir>/<kind>/{cert,key}.pem back.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "support/test_certs.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  for (int i = 0; i < qm::test::kCertKinds; ++i) {
    const auto kind = static_cast<qm::test::CertKind>(i);
    const std::string sub = dir + "/" + qm::test::certKindName(kind);
    if (::mkdir(sub.c_str(), 0755) != 0) {
      std::perror(sub.c_str());
      return 1;
    }
    if (qm::Error err = qm::test::writeTestCertFiles(sub, kind)) {
      std::fprintf(stderr, "%s: %s\n", sub.c_str(), err.message().c_str());
      return 1;
    }
  }
  // Every subfolder holds the same ca.pem; one copy at the top is the one to trust.
  if (qm::Error err = qm::test::writeTestCertFiles(dir, qm::test::CertKind::Localhost)) {
    std::fprintf(stderr, "%s: %s\n", dir.c_str(), err.message().c_str());
    return 1;
  }
  return 0;
}
