// The parts of the Windows certificate check that are plain data: the texts
// of the chain statuses, which signature algorithms count as weak, and which
// subjectAltNames name a host. The whole check runs against relays in the
// process tests.
#include "platform/tls/cert_check_schannel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

// Every bit in the list must get its own words from chainStatusText. The generic "status 0x" text
// is kept for bits it does not know, as the last case of the next test shows.
TEST(CertCheckSchannel, EveryChainStatusBitHasItsOwnWords) {
  const unsigned long bits[] = {
      CERT_TRUST_IS_NOT_TIME_VALID,
      CERT_TRUST_IS_NOT_TIME_NESTED,
      CERT_TRUST_IS_REVOKED,
      CERT_TRUST_IS_NOT_SIGNATURE_VALID,
      CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
      CERT_TRUST_IS_UNTRUSTED_ROOT,
      CERT_TRUST_REVOCATION_STATUS_UNKNOWN,
      CERT_TRUST_IS_CYCLIC,
      CERT_TRUST_INVALID_EXTENSION,
      CERT_TRUST_INVALID_POLICY_CONSTRAINTS,
      CERT_TRUST_INVALID_BASIC_CONSTRAINTS,
      CERT_TRUST_INVALID_NAME_CONSTRAINTS,
      CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT,
      CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT,
      CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT,
      CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT,
      CERT_TRUST_IS_PARTIAL_CHAIN,
      CERT_TRUST_CTL_IS_NOT_TIME_VALID,
      CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID,
      CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE,
      CERT_TRUST_HAS_WEAK_SIGNATURE,
      CERT_TRUST_IS_OFFLINE_REVOCATION,
      CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY,
      CERT_TRUST_IS_EXPLICIT_DISTRUST,
      CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT,
  };
  // The failure message prints the bit in hex next to the text it got, so the bit that fell
  // through is plain to see.
  for (const unsigned long bit : bits) {
    const std::string text = win::chainStatusText(bit);
    EXPECT_EQ(text.find("status 0x"), std::string::npos) << std::hex << bit << ": " << text;
  }
}

// When several bits are set, one text wins. A time fault beats an untrusted root, a non-CA issuer
// beats a partial chain, and a weak hash beats a wrong usage. A partial chain on its own reads as
// an unknown authority.
TEST(CertCheckSchannel, ChainStatusTextsNameTheFaultAUserCanActOn) {
  struct Case {
    unsigned long status;
    std::string text;
  } cases[] = {
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "issuer certificate is not a CA, or the chain exceeds its path length"},
      {CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_NOT_TIME_VALID, "certificate has expired or is not yet valid"},
      {CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_INVALID_BASIC_CONSTRAINTS,
       "issuer certificate is not a CA, or the chain exceeds its path length"},
      {CERT_TRUST_IS_PARTIAL_CHAIN, "certificate signed by unknown authority"},
      {CERT_TRUST_HAS_WEAK_SIGNATURE | CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
       "certificate is signed with a weak hash (MD5 or SHA-1)"},
      // A bit a later system may add: its number is all there is to say.
      {0x40000000, "certificate chain is invalid (status 0x40000000)"},
  };
  // Each mismatch prints the status in hex, which keeps the combined-bit cases apart.
  for (const auto& c : cases) EXPECT_EQ(win::chainStatusText(c.status), c.text) << std::hex << c.status;
}

// Each case is an OID string plus the algorithm's encoded parameters. For the plain RSA, ECDSA and
// DSA OIDs, the OID alone settles the answer. For PSS, the answer depends on the hash named inside
// the parameters. PSS that names no hash counts as SHA-1, and parameters cut short count as weak
// rather than as strong.
TEST(CertCheckSchannel, SignaturesWithMd5OrSha1AreWeak) {
  using Bytes = std::vector<unsigned char>;
  // The PSS OID is taken from the wincrypt.h macro, so these cases use the header's own string.
  const char* pss = szOID_RSA_SSA_PSS;
  struct Case {
    const char* name;
    std::string oid;
    Bytes parameters;
    bool weak;
  } cases[] = {
      {"sha256WithRSAEncryption", "1.2.840.113549.1.1.11", {0x05, 0x00}, false},
      {"ecdsa-with-SHA256", "1.2.840.10045.4.3.2", {}, false},
      {"ecdsa-with-SHA384", "1.2.840.10045.4.3.3", {}, false},
      {"sha1WithRSAEncryption", "1.2.840.113549.1.1.5", {0x05, 0x00}, true},
      {"md5WithRSAEncryption", "1.2.840.113549.1.1.4", {0x05, 0x00}, true},
      {"md2WithRSAEncryption", "1.2.840.113549.1.1.2", {0x05, 0x00}, true},
      {"ecdsa-with-SHA1", "1.2.840.10045.4.1", {}, true},
      {"dsa-with-sha1", "1.2.840.10040.4.3", {}, true},
      {"the OIW's sha1WithRSASignature", "1.3.14.3.2.29", {}, true},
      {"PSS naming no hash, so SHA-1", pss, {0x30, 0x00}, true},
      {"PSS with SHA-256",
       pss,
       {0x30, 0x0f, 0xa0, 0x0d, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01},
       false},
      {"PSS with SHA-1", pss, {0x30, 0x0b, 0xa0, 0x09, 0x30, 0x07, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a}, true},
      {"PSS with MD5",
       pss,
       {0x30, 0x0e, 0xa0, 0x0c, 0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05},
       true},
      {"PSS parameters cut short", pss, {0x30, 0x0f, 0xa0, 0x0d, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86}, true},
  };
  // The case name goes to the failure message, because several PSS cases share one OID.
  for (const auto& c : cases) EXPECT_EQ(win::isWeakSignatureAlgorithm(c.oid, c.parameters), c.weak) << c.name;
}

TEST(CertCheckSchannel, OnlyTheSubjectAltNameNamesTheHost) {
  const win::AltNames names{
      .dns = {L"localhost", L"*.example.com", L"Mixed.Case.test", L"*.com", L"f*.wild.test", L"10.0.0.1"},
      .ip = {std::string("\x7f\x00\x00\x01", 4), std::string(15, '\0') + '\x01'},
  };
  // Matching ignores letter case and one trailing dot. A wildcard only counts as the whole
  // leftmost label, and not directly under a top-level domain. A dns entry spelled like an address
  // never covers an address host. An empty host is never covered.
  struct Case {
    std::wstring host;
    bool covered;
  } cases[] = {
      {L"localhost", true},
      {L"LocalHost", true},
      {L"localhost.", true},
      {L"mixed.case.test", true},
      {L"a.example.com", true},
      {L"example.com", false},      // a wildcard stands for one whole label
      {L"a.b.example.com", false},  // and only one
      {L".example.com", false},
      {L"com", false},
      {L"x.com", false},          // "*.com" would cover a whole top-level domain
      {L"foo.wild.test", false},  // no partial wildcards
      {L"127.0.0.1", true},
      {L"[::1]", true},
      {L"::1", true},
      {L"127.0.0.2", false},
      {L"10.0.0.1", false},  // an IP literal by an IP address only
      {L"elsewhere.invalid", false},
      {L"", false},
  };
  // Narrowing each wide character to a char is only for the failure message; every host here is
  // ASCII.
  for (const auto& c : cases) {
    EXPECT_EQ(win::altNamesCover(names, c.host), c.covered) << std::string(c.host.begin(), c.host.end());
  }
  // A leaf with the name in its CN alone has no names here.
  EXPECT_FALSE(win::altNamesCover({}, L"localhost"));
}

}  // namespace
}  // namespace qm
