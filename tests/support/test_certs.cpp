#include "support/test_certs.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace qm::test {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) die(what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, value);
}

struct CertSpec {
  const char* commonName;
  const char* subjectAltName;  // nullptr for a CA
  long notBeforeDays = -1;
  long notAfterDays = 30;
};

// Signs with issuerKey under issuer's name; a null issuer makes it self-issued.
CertPtr makeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  // Random serials: a store that has seen an earlier run's certificate must not mistake this one for it.
  unsigned char serial[12];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  check(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())), "serial");
  constexpr long kDay = 24 * 60 * 60;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.notBeforeDays * kDay);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.notAfterDays * kDay);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quillmesh Test"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.commonName), -1, -1,
                             0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer name");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");

  const bool isCa = spec.subjectAltName == nullptr;
  addExtension(cert.get(), signer, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(cert.get(), signer, NID_key_usage, isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!isCa) {
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, spec.subjectAltName);
  }
  check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string certPem(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return bioText(bio.get());
}

struct CertSet {
  std::string caPem;
  ServerCredentials creds[5];
};

const CertSet& certSet() {
  static const CertSet kSet = [] {
    CertSet set;
    const KeyPtr caKey = newKey();
    const CertPtr ca = makeCert({"Quillmesh Test CA", nullptr, -1, 3650}, caKey.get(), nullptr, nullptr);
    const KeyPtr otherCaKey = newKey();
    const CertPtr otherCa = makeCert({"Untrusted Test CA", nullptr, -1, 3650}, otherCaKey.get(), nullptr, nullptr);
    set.caPem = certPem(ca.get());

    constexpr const char* kLocalhost = "DNS:localhost,IP:127.0.0.1";
    auto issue = [&](CertKind kind, const CertSpec& spec, X509* issuer, EVP_PKEY* issuerKey) {
      const KeyPtr key = newKey();
      const CertPtr cert = makeCert(spec, key.get(), issuer, issuerKey);
      set.creds[static_cast<int>(kind)] = {certPem(cert.get()), keyPem(key.get())};
    };
    issue(CertKind::Localhost, {"localhost", kLocalhost}, ca.get(), caKey.get());
    issue(CertKind::WrongHost, {"elsewhere.invalid", "DNS:elsewhere.invalid"}, ca.get(), caKey.get());
    issue(CertKind::Expired, {"localhost", kLocalhost, -30, -1}, ca.get(), caKey.get());
    issue(CertKind::SelfSigned, {"localhost", kLocalhost}, nullptr, nullptr);
    issue(CertKind::UntrustedCa, {"localhost", kLocalhost}, otherCa.get(), otherCaKey.get());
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
  const std::filesystem::path base(dir);
  const ServerCredentials& creds = serverCredentials(kind);
  const std::pair<const char*, const std::string*> files[] = {
      {"ca.pem", &testCaPem()}, {"cert.pem", &creds.certPem}, {"key.pem", &creds.keyPem}};
  for (const auto& [name, text] : files) {
    if (!writeFile(base / name, *text)) return Error::plain("cannot write " + (base / name).string());
  }
  return Error();
}

}  // namespace qm::test
