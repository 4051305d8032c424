#pragma once

// Windows only: the check of a TLS server's certificate, done by hand because
// Schannel's automatic validation is switched off (it differs between systems
// and accepts anything under wine).

// The Windows headers depend on their order.
// clang-format off
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"

namespace qm::win {

// The text for a chain's CERT_TRUST_* error status: that of the first bit set,
// in the order a user is best served by; a bit the system has added since
// shows as its number.
std::string chainStatusText(unsigned long status);

// Whether a signature algorithm (its OID, and its DER parameters for
// RSASSA-PSS) hashes with MD2, MD4, MD5 or SHA-1.
bool isWeakSignatureAlgorithm(std::string_view oid, std::span<const unsigned char> parameters);

// The names a certificate's subjectAltName gives: DNS names, and IP
// addresses as their 4 or 16 bytes.
struct AltNames {
  std::vector<std::wstring> dns;
  std::vector<std::string> ip;
};

// Whether names cover host: an IP literal (bracketed or not) by an equal IP
// address, a DNS name by a DNS name equal but for ASCII case, or by a
// wildcard that stands for exactly the whole first label. Never the CN.
bool altNamesCover(const AltNames& names, std::wstring_view host);

// Builds the chain of cert (with the intermediates the server sent) against
// the current user's trusted roots and checks it for a TLS server named host:
// no chain fault, no weak signature below the trusted root, host named by the
// leaf's subjectAltName, then the system's SSL policy.
// Windows may fetch missing intermediates and roots from the network while it
// builds the chain, each fetch bounded by retrievalTimeoutMs; the call blocks
// meanwhile, so it never runs on an event loop. Empty on success, else
// "tls: certificate verify failed: <reason>".
Error verifyServerCertificate(PCCERT_CONTEXT cert, const std::wstring& host, unsigned long retrievalTimeoutMs);

// The check a TLS handshake runs on its worker thread: verifyServerCertificate,
// unless a test has put a stand-in in its place. Returns the one it replaces.
using CertificateCheck = Error (*)(PCCERT_CONTEXT cert, const std::wstring& host, unsigned long retrievalTimeoutMs);
CertificateCheck certificateCheck();
CertificateCheck setCertificateCheck(CertificateCheck check);

// Runs certificateCheck() for cert on a pool worker and awaits its
// answer under the dial's deadline, so the event loop and its other tunnels
// go on meanwhile; the URL retrieval timeout is the time left. Nothing when
// the deadline comes first: the caller fails the dial, and the check's late
// answer is dropped.
Task<std::optional<Error>> checkCertificateOffLoop(PCCERT_CONTEXT cert, std::wstring host, Deadline& deadline);

}  // namespace qm::win
