#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/os/system_message_windows.hpp"
#include "platform/os/wide_text_windows.hpp"
#include "platform/tls/cert_check_schannel.hpp"

namespace qm::win {

namespace {

constexpr char kPrefix[] = "tls: certificate verify failed: ";

std::string chainStatusText(DWORD status) {
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return "certificate has expired or is not yet valid";
  if (status & CERT_TRUST_IS_REVOKED) return "certificate has been revoked";
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature is invalid";
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "certificate is not valid for server authentication";
  if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
    return "certificate signed by unknown authority";
  }
  char text[64];
  std::snprintf(text, sizeof text, "certificate chain is invalid (status 0x%08lX)", status);
  return text;
}

std::string policyStatusText(DWORD code, const std::wstring& host) {
  switch (static_cast<HRESULT>(code)) {
    case CERT_E_CN_NO_MATCH: return "certificate is not valid for host " + toUtf8(host);
    case CERT_E_EXPIRED: return "certificate has expired or is not yet valid";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING: return "certificate signed by unknown authority";
    case CERT_E_WRONG_USAGE: return "certificate is not valid for server authentication";
    case CERT_E_REVOKED: return "certificate has been revoked";
    case TRUST_E_CERT_SIGNATURE: return "certificate signature is invalid";
    default: return systemMessage(code);
  }
}

}  // namespace

Error verifyServerCertificate(PCCERT_CONTEXT cert, const std::wstring& host, unsigned long retrievalTimeoutMs) {
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  // At least a millisecond: zero would mean the system's default of 15 s.
  chainPara.dwUrlRetrievalTimeout = retrievalTimeoutMs > 0 ? retrievalTimeoutMs : 1;

  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // cert->hCertStore holds the intermediates from the server's Certificate message.
  if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &chainPara, 0, nullptr, &chain)) {
    return Error::plain(kPrefix + systemMessage(GetLastError()));
  }
  struct ChainGuard {
    PCCERT_CHAIN_CONTEXT c;
    ~ChainGuard() { CertFreeCertificateChain(c); }
  } chainGuard{chain};

  // Every chain fault counts: a leaf-only chain from an unknown issuer shows
  // just a partial chain here and would pass the policy check below.
  if (const DWORD status = chain->TrustStatus.dwErrorStatus; status != 0) {
    return Error::plain(kPrefix + chainStatusText(status));
  }

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslPara{};
  sslPara.cbSize = sizeof sslPara;
  sslPara.dwAuthType = AUTHTYPE_SERVER;
  sslPara.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policyPara{};
  policyPara.cbSize = sizeof policyPara;
  policyPara.pvExtraPolicyPara = &sslPara;
  CERT_CHAIN_POLICY_STATUS policyStatus{};
  policyStatus.cbSize = sizeof policyStatus;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &policyStatus)) {
    return Error::plain(kPrefix + systemMessage(GetLastError()));
  }
  if (policyStatus.dwError != 0) return Error::plain(kPrefix + policyStatusText(policyStatus.dwError, host));
  return Error();
}

namespace {

std::atomic<CertificateCheck>& currentCheck() {
  static std::atomic<CertificateCheck> check{verifyServerCertificate};
  return check;
}

}  // namespace

CertificateCheck certificateCheck() { return currentCheck().load(); }

CertificateCheck setCertificateCheck(CertificateCheck check) { return currentCheck().exchange(check); }

Task<std::optional<Error>> checkCertificateOffLoop(PCCERT_CONTEXT cert, std::wstring host, Deadline& deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at() - std::chrono::steady_clock::now()).count();
  const unsigned long timeoutMs = left > 0 ? static_cast<unsigned long>(left) : 0;
  const CertificateCheck check = certificateCheck();
  // The answer comes back on the loop, which has work until then.
  const auto loop = asio::prefer(deadline.executor(), asio::execution::outstanding_work.tracked);
  PCCERT_CONTEXT own = CertDuplicateCertificateContext(cert);
  co_return co_await deadline.race<Error>([&](auto handler) {
    std::thread([own, host = std::move(host), timeoutMs, check, loop, handler = std::move(handler)]() mutable {
      Error verdict = check(own, host, timeoutMs);
      CertFreeCertificateContext(own);
      asio::post(loop, [handler = std::move(handler), verdict = std::move(verdict)]() mutable { handler(verdict); });
    }).detach();
  });
}

}  // namespace qm::win
