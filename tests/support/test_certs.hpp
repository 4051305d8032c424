#pragma once

#include <string>

#include "platform/base/error.hpp"

namespace qm::test {

// The server certificates tests can present; all but SelfSigned and
// UntrustedCa are issued by the trusted test CA.
enum class CertKind {
  Localhost,    // DNS:localhost and IP:127.0.0.1
  WrongHost,    // valid, but for another name only
  Expired,      // for localhost, expired yesterday
  SelfSigned,   // for localhost, its own issuer
  UntrustedCa,  // for localhost, issued by a CA nobody trusts
};

struct ServerCredentials {
  std::string certPem;  // the leaf certificate
  std::string keyPem;   // its private key (PKCS#8)
};

// Made once per process with EC P-256 keys, on first use; nothing is stored
// in the repository. Generation failure aborts the process: no test could run.
const ServerCredentials& serverCredentials(CertKind kind);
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
