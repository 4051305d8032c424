#include "platform/tls/cert_policy_openssl.hpp"

#include <openssl/x509v3.h>

#include <asio/ip/address.hpp>

namespace qm {

namespace {

bool isWeakDigest(int nid) {
  return nid == NID_md2 || nid == NID_md4 || nid == NID_md5 || nid == NID_md5_sha1 || nid == NID_sha1;
}

}  // namespace

// OpenSSL works out a certificate's extensions on its first use, and two
// threads that use one certificate first at the same time both install them
// while the other reads them. Handshakes on every loop share the trusted
// roots, so their extensions are worked out here, on one thread.
void cacheCertificateExtensions(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
  }
}

// The security level refuses weak digests too, but a system's configuration
// can lower it for every program, and this client's token must not follow it.
int verifyChain(X509_STORE_CTX* store, void*) {
  if (X509_verify_cert(store) != 1) return 0;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  for (int depth = 0; depth + 1 < sk_X509_num(chain); ++depth) {
    X509* cert = sk_X509_value(chain, depth);
    int digest = NID_undef;
    if (X509_get_signature_info(cert, &digest, nullptr, nullptr, nullptr) == 1 && isWeakDigest(digest)) {
      X509_STORE_CTX_set_current_cert(store, cert);
      X509_STORE_CTX_set_error_depth(store, depth);
      X509_STORE_CTX_set_error(store, X509_V_ERR_CA_MD_TOO_WEAK);
      return 0;
    }
  }
  return 1;
}

// DNS names by name, IP literals by address, both in the subjectAltName alone
// (as browsers do: never the CN).
bool setPeerName(SSL* ssl, const std::string& host) {
  std::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace qm
