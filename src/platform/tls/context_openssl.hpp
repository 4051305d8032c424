#pragma once

#include <openssl/ssl.h>

namespace qm {

// The process-wide client context (nullptr if OpenSSL could not make one),
// made on first use so that SSL_CERT_FILE and SSL_CERT_DIR set before then
// are honoured; loading the trusted roots per connection would cost far more
// than the handshake.
SSL_CTX* clientContext();

}  // namespace qm
