// The Windows headers depend on their order.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <winerror.h>
// clang-format on

#include "platform/os/system_message_windows.hpp"

#include <cstdio>

#include "platform/os/wide_text_windows.hpp"

namespace qm::win {

namespace {

const char* knownCodeName(unsigned long code) {
  switch (static_cast<HRESULT>(code)) {
    case SEC_E_ILLEGAL_MESSAGE: return "SEC_E_ILLEGAL_MESSAGE";
    case SEC_E_ALGORITHM_MISMATCH: return "SEC_E_ALGORITHM_MISMATCH";
    case SEC_E_UNSUPPORTED_FUNCTION: return "SEC_E_UNSUPPORTED_FUNCTION";
    case SEC_E_INTERNAL_ERROR: return "SEC_E_INTERNAL_ERROR";
    case SEC_E_DECRYPT_FAILURE: return "SEC_E_DECRYPT_FAILURE";
    case SEC_E_MESSAGE_ALTERED: return "SEC_E_MESSAGE_ALTERED";
    case SEC_E_INVALID_TOKEN: return "SEC_E_INVALID_TOKEN";
    case SEC_E_INVALID_HANDLE: return "SEC_E_INVALID_HANDLE";
    case SEC_E_WRONG_PRINCIPAL: return "SEC_E_WRONG_PRINCIPAL";
    case SEC_E_CERT_EXPIRED: return "SEC_E_CERT_EXPIRED";
    case SEC_E_UNTRUSTED_ROOT: return "SEC_E_UNTRUSTED_ROOT";
    case SEC_E_CERT_UNKNOWN: return "SEC_E_CERT_UNKNOWN";
    case SEC_E_NO_CREDENTIALS: return "SEC_E_NO_CREDENTIALS";
    case SEC_E_CONTEXT_EXPIRED: return "SEC_E_CONTEXT_EXPIRED";
    case SEC_E_INSUFFICIENT_MEMORY: return "SEC_E_INSUFFICIENT_MEMORY";
    case SEC_E_BUFFER_TOO_SMALL: return "SEC_E_BUFFER_TOO_SMALL";
    case SEC_E_INCOMPLETE_MESSAGE: return "SEC_E_INCOMPLETE_MESSAGE";
    case SEC_E_TARGET_UNKNOWN: return "SEC_E_TARGET_UNKNOWN";
    case SEC_E_INVALID_PARAMETER: return "SEC_E_INVALID_PARAMETER";
    case CERT_E_EXPIRED: return "CERT_E_EXPIRED";
    case CERT_E_UNTRUSTEDROOT: return "CERT_E_UNTRUSTEDROOT";
    case CERT_E_CHAINING: return "CERT_E_CHAINING";
    case CERT_E_CN_NO_MATCH: return "CERT_E_CN_NO_MATCH";
    case CERT_E_WRONG_USAGE: return "CERT_E_WRONG_USAGE";
    case CERT_E_REVOKED: return "CERT_E_REVOKED";
    case TRUST_E_CERT_SIGNATURE: return "TRUST_E_CERT_SIGNATURE";
    default: return nullptr;
  }
}

}  // namespace

std::string systemMessage(unsigned long code) {
  wchar_t* buf = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring_view text(buf, buf != nullptr ? n : 0);
  // Messages end in "\r\n"; a log line carries its own line feed.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  std::string out = toUtf8(text);
  if (buf != nullptr) LocalFree(buf);
  if (!out.empty()) return out;

  char fallback[64];
  if (const char* name = knownCodeName(code)) {
    std::snprintf(fallback, sizeof fallback, "%s (0x%08lX)", name, code);
  } else if (code > 0xFFFF) {
    std::snprintf(fallback, sizeof fallback, "error 0x%08lX", code);
  } else {
    std::snprintf(fallback, sizeof fallback, "error %lu", code);
  }
  return fallback;
}

}  // namespace qm::win
