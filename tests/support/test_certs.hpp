#pragma once

#include <string>

#include "platform/base/error.hpp"

namespace qm::test {

// The server certificates tests can present; all but SelfSigned, UntrustedCa
// and ImpostorCa chain up to the trusted test CA. Unless said otherwise, each
// is for DNS:localhost and IP:127.0.0.1, its CN localhost, signed with SHA-256.
enum class CertKind {
  Localhost,
  WrongHost,            // valid, but for another name only
  Expired,              // expired yesterday
  SelfSigned,           // its own issuer
  UntrustedCa,          // issued by a CA nobody trusts
  CnOnly,               // localhost in the CN only, no subjectAltName
  SanOtherName,         // CN localhost, but its subjectAltName names another host
  NotYetValid,          // valid from tomorrow
  ClientAuthOnly,       // its extended key usage is clientAuth alone
  ImpostorCa,           // issued by an untrusted CA with the trusted CA's name
  ViaIntermediate,      // issued by an RSA intermediate of the trusted CA, which is sent along
  IntermediateNotSent,  // issued by that intermediate, which is not sent
  Sha1Leaf,             // signed with SHA-1 by the RSA intermediate
  Sha1Intermediate,     // under an intermediate that the RSA intermediate signed with SHA-1
  Md5Leaf,              // signed with MD5 by the RSA intermediate
  CaFalseIssuer,        // issued by a certificate of the trusted CA that says CA:FALSE
};
inline constexpr int kCertKinds = static_cast<int>(CertKind::CaFalseIssuer) + 1;

struct ServerCredentials {
  std::string certPem;  // the leaf certificate, then the intermediates the server sends
  std::string keyPem;   // the leaf's private key (PKCS#8)
};

// Made once per process with EC P-256 keys, on first use; nothing is stored
// in the repository. Generation failure aborts the process: no test could run.
const ServerCredentials& serverCredentials(CertKind kind);
// A short name for kind, fit for a folder: "localhost", "wrong-host", ...
const char* certKindName(CertKind kind);
const std::string& testCaPem();

// The trusted CA's PEM in a temporary file, written on first use and removed
// when the process ends.
const std::string& testCaFile();

// Points SSL_CERT_FILE at the test CA. The client's TLS context reads it once,
// at the first connection of the process, so this must come before that; the
// test environment of this library does it before any test runs.
void trustTestCa();

// Writes ca.pem (the trusted CA), cert.pem and key.pem (the credentials of
// kind) into dir, which must exist.
Error writeTestCertFiles(const std::string& dir, CertKind kind = CertKind::Localhost);

}  // namespace qm::test
