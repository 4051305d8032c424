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
  ServerCredentials creds[kCertKinds];
};

// The leaf with the intermediates a server sends after it.
ServerCredentials withChain(ServerCredentials leaf, const certs::Authority& intermediate) {
  leaf.certPem += intermediate.pem();
  return leaf;
}

std::unique_ptr<certs::Authority> made(std::pair<std::unique_ptr<certs::Authority>, Error> authority) {
  check(authority.second);
  return std::move(authority.first);
}

// Generation failure aborts the process: no test could run.
const CertSet& certSet() {
  static const CertSet kSet = [] {
    CertSet set;
    const auto ca = made(certs::Authority::create("Quillmesh Test CA", 3650));
    const auto otherCa = made(certs::Authority::create("Untrusted Test CA", 3650));
    const auto impostorCa = made(certs::Authority::create("Quillmesh Test CA", 3650));
    const auto rsaIntermediate =
        made(ca->issueAuthority({.commonName = "Quillmesh Test RSA Intermediate", .key = certs::KeyType::Rsa2048}));
    // SHA-1 and MD5 signatures come from the RSA intermediate: wine's chain
    // engine cannot verify ECDSA with SHA-1 at all, and would refuse such a
    // certificate for that alone.
    const auto sha1Intermediate = made(rsaIntermediate->issueAuthority(
        {.commonName = "Quillmesh Test SHA-1 Intermediate", .digest = certs::Digest::Sha1}));
    const auto notCa = made(ca->issueAuthority({.commonName = "Quillmesh Test Non-CA", .caFlag = false}));
    set.caPem = ca->pem();

    const std::string kLocalhost = "DNS:localhost,IP:127.0.0.1";
    const certs::LeafSpec localhost{"localhost", kLocalhost};
    auto at = [&](CertKind kind) -> ServerCredentials& { return set.creds[static_cast<int>(kind)]; };
    auto variant = [&](auto change) {
      certs::LeafSpec leaf = localhost;
      change(leaf);
      return leaf;
    };
    at(CertKind::Localhost) = toServer(ca->issue(localhost));
    at(CertKind::WrongHost) = toServer(ca->issue({"elsewhere.invalid", "DNS:elsewhere.invalid"}));
    at(CertKind::Expired) = toServer(ca->issue({"localhost", kLocalhost, -30, -1}));
    at(CertKind::SelfSigned) = toServer(certs::selfSigned(localhost));
    at(CertKind::UntrustedCa) = toServer(otherCa->issue(localhost));
    at(CertKind::CnOnly) = toServer(ca->issue({"localhost", ""}));
    at(CertKind::SanOtherName) = toServer(ca->issue({"localhost", "DNS:elsewhere.invalid"}));
    at(CertKind::NotYetValid) = toServer(ca->issue({"localhost", kLocalhost, 1, 30}));
    at(CertKind::ClientAuthOnly) =
        toServer(ca->issue(variant([](certs::LeafSpec& s) { s.extendedKeyUsage = "clientAuth"; })));
    at(CertKind::ImpostorCa) = toServer(impostorCa->issue(localhost));
    at(CertKind::ViaIntermediate) = withChain(toServer(rsaIntermediate->issue(localhost)), *rsaIntermediate);
    at(CertKind::IntermediateNotSent) = toServer(rsaIntermediate->issue(localhost));
    at(CertKind::Sha1Leaf) =
        withChain(toServer(rsaIntermediate->issue(variant([](certs::LeafSpec& s) { s.digest = certs::Digest::Sha1; }))),
                  *rsaIntermediate);
    at(CertKind::Sha1Intermediate) =
        withChain(withChain(toServer(sha1Intermediate->issue(localhost)), *sha1Intermediate), *rsaIntermediate);
    at(CertKind::Md5Leaf) =
        withChain(toServer(rsaIntermediate->issue(variant([](certs::LeafSpec& s) { s.digest = certs::Digest::Md5; }))),
                  *rsaIntermediate);
    at(CertKind::CaFalseIssuer) = withChain(toServer(notCa->issue(localhost)), *notCa);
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

const char* certKindName(CertKind kind) {
  switch (kind) {
    case CertKind::Localhost: return "localhost";
    case CertKind::WrongHost: return "wrong-host";
    case CertKind::Expired: return "expired";
    case CertKind::SelfSigned: return "self-signed";
    case CertKind::UntrustedCa: return "untrusted-ca";
    case CertKind::CnOnly: return "cn-only";
    case CertKind::SanOtherName: return "san-other-name";
    case CertKind::NotYetValid: return "not-yet-valid";
    case CertKind::ClientAuthOnly: return "client-auth-only";
    case CertKind::ImpostorCa: return "impostor-ca";
    case CertKind::ViaIntermediate: return "via-intermediate";
    case CertKind::IntermediateNotSent: return "intermediate-not-sent";
    case CertKind::Sha1Leaf: return "sha1-leaf";
    case CertKind::Sha1Intermediate: return "sha1-intermediate";
    case CertKind::Md5Leaf: return "md5-leaf";
    case CertKind::CaFalseIssuer: return "ca-false-issuer";
  }
  return "unknown";
}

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
