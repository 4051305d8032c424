#pragma once

// Windows only: the check of a TLS server's certificate, done by hand because
// Schannel's automatic validation is switched off (it differs between systems
// and accepts anything under wine).

// The Windows headers depend on their order.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <string>

#include "platform/base/error.hpp"

namespace qm::win {

// Builds the chain of cert (with the intermediates the server sent) against
// the current user's trusted roots and checks it for a TLS server named host.
// Empty on success, else "tls: certificate verify failed: <reason>".
Error verifyServerCertificate(PCCERT_CONTEXT cert, const std::wstring& host);

}  // namespace qm::win
