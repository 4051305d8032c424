/*
 * Builds X.509 certificates and their keys in memory with OpenSSL and turns them into PEM text.
 * makeCert is the one place a certificate is assembled and signed; makeAuthority wraps it for
 * roots and intermediates, issueLeaf wraps it for server leaves, and Authority and selfSigned go
 * through those two. An Authority keeps its key and certificate in Keys, so each later issue or
 * issueAuthority call signs with them. Errors come back as the second half of a pair, and the
 * first half is empty or null whenever that error is set.
 */
#include "certs/cert_gen.hpp"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>

namespace qm::certs {

namespace {

// One deleter for every OpenSSL type used here, picked by overload, so all the unique_ptr aliases
// can share it.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

// Reports only the oldest queued OpenSSL error, then clears the whole queue so that a later
// failure does not pick up codes left over from this one.
Error failure(const char* what) {
  std::string text = std::string("certificates: ") + what + " failed";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += std::string(": ") + buf;
  }
  ERR_clear_error();
  return Error::plain(text);
}

// Returns null when generation fails. Leaves always take the default P-256; only an AuthoritySpec
// can ask for RSA 2048.
KeyPtr newKey(KeyType type = KeyType::P256) {
  return KeyPtr(type == KeyType::Rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
}

// Sha256, and any value outside the enum, fall through to SHA-256 after the switch.
const EVP_MD* digestOf(Digest digest) {
  switch (digest) {
    case Digest::Sha1: return EVP_sha1();
    case Digest::Md5: return EVP_md5();
    case Digest::Sha256: break;
  }
  return EVP_sha256();
}

// The context names the issuer so that the authority key identifier is read from it; for a
// self-issued certificate the issuer passed in is the certificate itself. The extension object is
// freed on return either way.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Whether both halves of the certificate's P-256 signature take their full 32
// bytes. Wine's chain engine rejects a valid signature whose r or s is
// shorter, which about one signature in 128 is. RSA signatures pass as they are.
bool fullLengthSignature(const X509* cert, EVP_PKEY* signerKey) {
  if (EVP_PKEY_get_base_id(signerKey) != EVP_PKEY_EC) return true;
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert);
  const unsigned char* der = sig->data;
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, sig->length);
  // A signature that does not parse counts as not full length, so makeCert simply signs again.
  if (parsed == nullptr) return false;
  const bool full = BN_num_bytes(ECDSA_SIG_get0_r(parsed)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(parsed)) == 32;
  ECDSA_SIG_free(parsed);
  return full;
}

// Holds a reference and pointers into the caller's strings, so it lives only within the call that
// builds it. Whether it describes a leaf is decided by extendedKeyUsage being non-null.
struct CertParams {
  const std::string& commonName;
  long notBeforeDays;
  long notAfterDays;
  Digest digest;
  // A leaf has these; an authority has neither.
  const std::string* subjectAltName = nullptr;  // empty: no subjectAltName at all
  // When this is set, subjectAltName must be set too: makeCert dereferences it for every leaf, and
  // issueLeaf always fills both.
  const std::string* extendedKeyUsage = nullptr;
  bool caFlag = true;  // an authority's basicConstraints
};

// Signs with issuerKey under issuer's name; a null issuer makes it self-issued.
std::pair<CertPtr, Error> makeCert(const CertParams& params, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  using Result = std::pair<CertPtr, Error>;
  CertPtr cert(X509_new());
  if (cert == nullptr) return Result{nullptr, failure("X509_new")};
  // The version field counts from zero, so 2 makes an X.509 v3 certificate, the version that
  // carries the extensions added below.
  X509_set_version(cert.get(), 2);
  // Random serials: a store that has seen an earlier run's certificate must not mistake this one for it.
  unsigned char serial[12];
  if (RAND_bytes(serial, sizeof serial) != 1) return Result{nullptr, failure("RAND_bytes")};
  // Clearing the top bit of the first byte keeps the 12-byte serial a positive integer.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) {
    return Result{nullptr, failure("serial")};
  }
  constexpr long kDay = 24 * 60 * 60;
  // Days become seconds from now: the default notBeforeDays of -1 starts validity 86,400 seconds
  // in the past, and the dev relay's 825 days end it 71,280,000 seconds ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), params.notBeforeDays * kDay);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), params.notAfterDays * kDay);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quillmesh Test"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(params.commonName.c_str()), -1, -1, 0);
  // With a null issuer the certificate is its own signer, so the issuer name, the extension
  // context and, further down, the signing key all come from it.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) {
    return Result{nullptr, failure("issuer name")};
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return Result{nullptr, failure("public key")};

  const bool isLeaf = params.extendedKeyUsage != nullptr;
  // An authority built with caFlag false still gets the authority key usage below; only
  // basicConstraints says CA:FALSE.
  const char* constraints = isLeaf || !params.caFlag ? "critical,CA:FALSE" : "critical,CA:TRUE";
  // Stops at the first extension that fails; keyid:always makes the authority key identifier step
  // fail, rather than be left out, when no key identifier can be taken from the signer.
  bool extensionsOk = addExtension(cert.get(), signer, NID_basic_constraints, constraints) &&
                      addExtension(cert.get(), signer, NID_key_usage,
                                   isLeaf ? "critical,digitalSignature" : "critical,keyCertSign,cRLSign") &&
                      addExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
                      addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (extensionsOk && isLeaf) {
    // An empty subjectAltName string skips that extension; the extended key usage text, such as
    // serverAuth, goes in as written.
    extensionsOk = addExtension(cert.get(), signer, NID_ext_key_usage, params.extendedKeyUsage->c_str()) &&
                   (params.subjectAltName->empty() ||
                    addExtension(cert.get(), signer, NID_subject_alt_name, params.subjectAltName->c_str()));
  }
  if (!extensionsOk) return Result{nullptr, failure("extensions")};
  // Same rule as for the signer certificate: a self-issued certificate signs with its own key.
  EVP_PKEY* signerKey = issuerKey != nullptr ? issuerKey : key;
  // Each signature is fresh, so a few tries give a full-length one.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Each call replaces the previous signature on the same certificate, so a retry needs no
    // rebuild.
    if (X509_sign(cert.get(), signerKey, digestOf(params.digest)) <= 0) return Result{nullptr, failure("X509_sign")};
    if (fullLengthSignature(cert.get(), signerKey)) return Result{std::move(cert), Error()};
  }
  // Reached only when 64 EC signatures in a row had a short r or s.
  return Result{nullptr, failure("a full-length signature")};
}

// The BIO keeps ownership of its memory, so the text is copied into the string before the caller
// frees the BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::pair<std::string, Error> certPem(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {std::string(), failure("PEM_write_bio_X509")};
  return {bioText(bio.get()), Error()};
}

std::pair<std::string, Error> keyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  // No cipher and no password are given, so the key is written unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {std::string(), failure("PEM_write_bio_PrivateKey")};
  }
  return {bioText(bio.get()), Error()};
}

std::pair<Credentials, Error> issueLeaf(const LeafSpec& leaf, X509* issuer, EVP_PKEY* issuerKey) {
  using Result = std::pair<Credentials, Error>;
  // Every leaf gets a fresh P-256 key of its own, whoever signs it.
  const KeyPtr key = newKey();
  if (!key) return Result{{}, failure("EC key generation")};
  const CertParams params{.commonName = leaf.commonName,
                          .notBeforeDays = leaf.notBeforeDays,
                          .notAfterDays = leaf.notAfterDays,
                          .digest = leaf.digest,
                          .subjectAltName = &leaf.subjectAltName,
                          .extendedKeyUsage = &leaf.extendedKeyUsage};
  // A null issuer and issuer key make the leaf self-signed, which is all selfSigned does.
  auto [cert, err] = makeCert(params, key.get(), issuer, issuerKey);
  if (err) return Result{{}, err};
  auto [certText, cerr] = certPem(cert.get());
  if (cerr) return Result{{}, cerr};
  auto [keyText, kerr] = keyPem(key.get());
  if (kerr) return Result{{}, kerr};
  return Result{Credentials{std::move(certText), std::move(keyText)}, Error()};
}

// The flush result is false when the file could not be opened or written, so either problem
// becomes an error in writeCertFiles.
bool writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

// Defined here so the header needs no OpenSSL types; key signs everything this authority issues.
struct Authority::Keys {
  KeyPtr key;
  CertPtr cert;
};

Authority::Authority(std::unique_ptr<Keys> keys, std::string pem) : keys_(std::move(keys)), pem_(std::move(pem)) {}

// Defaulted here, where Keys is complete, because destroying a unique_ptr<Keys> needs the full
// type.
Authority::~Authority() = default;

namespace {

// With a null parent the authority signs itself and is a root; otherwise the parent's certificate
// and key sign it. Validity starts a day back, and since no extendedKeyUsage is set, makeCert
// treats it as an authority.
std::pair<std::unique_ptr<Authority::Keys>, Error> makeAuthority(const AuthoritySpec& wanted,
                                                                 const Authority::Keys* parent) {
  using Result = std::pair<std::unique_ptr<Authority::Keys>, Error>;
  auto keys = std::make_unique<Authority::Keys>();
  keys->key = newKey(wanted.key);
  if (!keys->key) return Result{nullptr, failure("key generation")};
  const CertParams params{.commonName = wanted.commonName,
                          .notBeforeDays = -1,
                          .notAfterDays = wanted.validDays,
                          .digest = wanted.digest,
                          .caFlag = wanted.caFlag};
  auto [cert, err] = parent != nullptr ? makeCert(params, keys->key.get(), parent->cert.get(), parent->key.get())
                                       : makeCert(params, keys->key.get(), nullptr, nullptr);
  if (err) return Result{nullptr, err};
  keys->cert = std::move(cert);
  return Result{std::move(keys), Error()};
}

}  // namespace

std::pair<std::unique_ptr<Authority>, Error> Authority::create(const std::string& commonName, long validDays) {
  using Result = std::pair<std::unique_ptr<Authority>, Error>;
  // Only the name and the days are given, so a root always has a P-256 key, SHA-256 and CA:TRUE.
  auto [keys, err] = makeAuthority({.commonName = commonName, .validDays = validDays}, nullptr);
  if (err) return Result{nullptr, err};
  auto [pem, perr] = certPem(keys->cert.get());
  if (perr) return Result{nullptr, perr};
  return Result{std::unique_ptr<Authority>(new Authority(std::move(keys), std::move(pem))), Error()};
}

// The result's pem holds only the new certificate, not the chain up to this authority.
std::pair<std::unique_ptr<Authority>, Error> Authority::issueAuthority(const AuthoritySpec& wanted) const {
  using Result = std::pair<std::unique_ptr<Authority>, Error>;
  auto [keys, err] = makeAuthority(wanted, keys_.get());
  if (err) return Result{nullptr, err};
  auto [pem, perr] = certPem(keys->cert.get());
  if (perr) return Result{nullptr, perr};
  return Result{std::unique_ptr<Authority>(new Authority(std::move(keys), std::move(pem))), Error()};
}

std::pair<Credentials, Error> Authority::issue(const LeafSpec& leaf) const {
  return issueLeaf(leaf, keys_->cert.get(), keys_->key.get());
}

std::pair<Credentials, Error> selfSigned(const LeafSpec& leaf) { return issueLeaf(leaf, nullptr, nullptr); }

// Files are written in the listed order, and the first failure stops the loop, leaving the files
// already written in place.
Error writeCertFiles(const std::string& dir, const std::string& caPem, const Credentials& creds) {
  const std::filesystem::path base(dir);
  const std::pair<const char*, const std::string*> files[] = {
      {"ca.pem", &caPem}, {"cert.pem", &creds.certPem}, {"key.pem", &creds.keyPem}};
  for (const auto& [name, text] : files) {
    if (!writeFile(base / name, *text)) return Error::plain("cannot write " + (base / name).string());
  }
  return Error();
}

}  // namespace qm::certs
