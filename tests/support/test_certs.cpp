#include "support/test_certs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "certs/cert_gen.hpp"

namespace qm::test {

namespace {

void check(const Error& err) {
  if (!err) return;
  std::fprintf(stderr, "test certificates: %s\n", err.message().c_str());
  std::abort();
}

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

ServerCredentials toServer(std::pair<certs::Credentials, Error> made) {
  check(made.second);
  return {std::move(made.first.certPem), std::move(made.first.keyPem)};
}

struct CertSet {
  std::string caPem;
  ServerCredentials creds[5];
};

// Generation failure aborts the process: no test could run.
const CertSet& certSet() {
  static const CertSet kSet = [] {
    CertSet set;
    auto [ca, err] = certs::Authority::create("Quillmesh Test CA", 3650);
    check(err);
    auto [otherCa, otherErr] = certs::Authority::create("Untrusted Test CA", 3650);
    check(otherErr);
    set.caPem = ca->pem();

    const std::string kLocalhost = "DNS:localhost,IP:127.0.0.1";
    auto at = [&](CertKind kind) -> ServerCredentials& { return set.creds[static_cast<int>(kind)]; };
    at(CertKind::Localhost) = toServer(ca->issue({"localhost", kLocalhost}));
    at(CertKind::WrongHost) = toServer(ca->issue({"elsewhere.invalid", "DNS:elsewhere.invalid"}));
    at(CertKind::Expired) = toServer(ca->issue({"localhost", kLocalhost, -30, -1}));
    at(CertKind::SelfSigned) = toServer(certs::selfSigned({"localhost", kLocalhost}));
    at(CertKind::UntrustedCa) = toServer(otherCa->issue({"localhost", kLocalhost}));
    return set;
  }();
  return kSet;
}

bool writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Removes the temporary CA file when the process ends normally.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

class TrustTestCaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { trustTestCa(); }
};

[[maybe_unused]] ::testing::Environment* const kTrustEnvironment =
    ::testing::AddGlobalTestEnvironment(new TrustTestCaEnvironment);

}  // namespace

const ServerCredentials& serverCredentials(CertKind kind) { return certSet().creds[static_cast<int>(kind)]; }

const std::string& testCaPem() { return certSet().caPem; }

const std::string& testCaFile() {
  static const TempFile kFile = [] {
    std::string path = (std::filesystem::temp_directory_path() / "qm-test-ca-XXXXXX.pem").string();
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    const int fd = ::mkstemps(name.data(), 4);
    check(fd >= 0, "mkstemps");
    ::close(fd);
    TempFile file{name.data()};
    check(writeFile(file.path, testCaPem()), "writing the CA file");
    return file;
  }();
  return kFile.path;
}

void trustTestCa() { ::setenv("SSL_CERT_FILE", testCaFile().c_str(), 1); }

Error writeTestCertFiles(const std::string& dir, CertKind kind) {
  const ServerCredentials& creds = serverCredentials(kind);
  return certs::writeCertFiles(dir, testCaPem(), {creds.certPem, creds.keyPem});
}

}  // namespace qm::test
