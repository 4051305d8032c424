#pragma once

#include <openssl/ssl.h>

#include <string>

namespace qm {

// What a relay's certificate must be, beyond the chain to a trusted root.

// The chain check, then no MD5 or SHA-1 signature below the trust anchor;
// installed as the context's verify callback.
int verifyChain(X509_STORE_CTX* store, void*);

// Works out the extensions of every trusted root once, on this thread.
void cacheCertificateExtensions(X509_STORE* store);

// Server name indication and the name check for host (without brackets).
// False when OpenSSL refuses the name.
bool setPeerName(SSL* ssl, const std::string& host);

}  // namespace qm
