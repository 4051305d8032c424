#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/base/error.hpp"

// Certificates for local work: a CA of our own, intermediates and the leaves
// they issue, made in memory with EC P-256 keys (RSA where a test needs a
// signature EC keys cannot make). Used by the tests and by the development relay.
namespace qm::certs {

// The digest of the issuer's signature. The weak ones exist so tests can show
// they are refused; MD5 needs an RSA signer.
enum class Digest { Sha256, Sha1, Md5 };

enum class KeyType { P256, Rsa2048 };

struct Credentials {
  std::string certPem;  // the leaf certificate
  std::string keyPem;   // its private key (PKCS#8)
};

struct LeafSpec {
  std::string commonName;
  std::string subjectAltName;  // e.g. "DNS:localhost,IP:127.0.0.1"; empty: none
  long notBeforeDays = -1;     // relative to now
  long notAfterDays = 30;
  std::string extendedKeyUsage = "serverAuth";
  Digest digest = Digest::Sha256;
};

struct AuthoritySpec {
  std::string commonName;
  long validDays = 3650;
  KeyType key = KeyType::P256;
  Digest digest = Digest::Sha256;
  bool caFlag = true;  // false: basicConstraints says CA:FALSE, and it signs all the same
};

class Authority {
 public:
  static std::pair<std::unique_ptr<Authority>, Error> create(const std::string& commonName, long validDays);
  ~Authority();
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  // An intermediate under this authority, made and signed as wanted.
  std::pair<std::unique_ptr<Authority>, Error> issueAuthority(const AuthoritySpec& wanted) const;

  const std::string& pem() const { return pem_; }
  std::pair<Credentials, Error> issue(const LeafSpec& leaf) const;

  struct Keys;

 private:
  explicit Authority(std::unique_ptr<Keys> keys, std::string pem);
  std::unique_ptr<Keys> keys_;
  std::string pem_;
};

// A leaf that is its own issuer.
std::pair<Credentials, Error> selfSigned(const LeafSpec& leaf);

// Writes ca.pem, cert.pem and key.pem into dir, which must exist.
Error writeCertFiles(const std::string& dir, const std::string& caPem, const Credentials& creds);

}  // namespace qm::certs
