// The certificates made for local work must pass every verifier they meet,
// wine's chain engine included.
#include "certs/cert_gen.hpp"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace qm::test {
namespace {

// The byte lengths of r and s in the certificate's signature.
std::pair<int, int> signatureHalves(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {0, 0};
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert.get());
  const unsigned char* der = sig->data;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(d2i_ECDSA_SIG(nullptr, &der, sig->length),
                                                               ECDSA_SIG_free);
  if (!parsed) return {0, 0};
  return {BN_num_bytes(ECDSA_SIG_get0_r(parsed.get())), BN_num_bytes(ECDSA_SIG_get0_s(parsed.get()))};
}

TEST(CertGen, EverySignatureHasBothHalvesAtFullLength) {
  // About one P-256 signature in 128 has a shorter half; a few hundred
  // certificates would almost surely show one.
  auto [ca, err] = certs::Authority::create("Test CA", 2);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(signatureHalves(ca->pem()), std::make_pair(32, 32));
  for (int i = 0; i < 600; ++i) {
    auto [leaf, leafErr] = ca->issue({"localhost", "DNS:localhost"});
    ASSERT_FALSE(leafErr) << leafErr.message();
    ASSERT_EQ(signatureHalves(leaf.certPem), std::make_pair(32, 32)) << "certificate " << i;
  }
}

}  // namespace
}  // namespace qm::test
