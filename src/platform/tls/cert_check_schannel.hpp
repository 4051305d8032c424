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
#include <string>

#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"

namespace qm::win {

// Builds the chain of cert (with the intermediates the server sent) against
// the current user's trusted roots and checks it for a TLS server named host.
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

// Runs certificateCheck() for cert on a thread of its own and awaits its
// answer under the dial's deadline, so the event loop and its other tunnels
// go on meanwhile; the URL retrieval timeout is the time left. Nothing when
// the deadline comes first: the caller fails the dial, and the check's late
// answer is dropped.
Task<std::optional<Error>> checkCertificateOffLoop(PCCERT_CONTEXT cert, std::wstring host, Deadline& deadline);

}  // namespace qm::win
