#include "platform/tls/cert_check_schannel.hpp"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>

#include "platform/base/off_loop.hpp"
#include "platform/net/host_text.hpp"
#include "platform/os/system_message_windows.hpp"
#include "platform/os/wide_text_windows.hpp"

namespace qm::win {

namespace {

constexpr char kPrefix[] = "tls: certificate verify failed: ";
constexpr char kWeakSignature[] = "certificate is signed with a weak hash (MD5 or SHA-1)";

struct StatusText {
  DWORD bit;
  const char* text;
};

// The first match wins, so the fault a user can act on comes first.
constexpr StatusText kChainStatusTexts[] = {
    {CERT_TRUST_IS_NOT_TIME_VALID, "certificate has expired or is not yet valid"},
    {CERT_TRUST_IS_REVOKED, "certificate has been revoked"},
    {CERT_TRUST_IS_EXPLICIT_DISTRUST, "certificate is explicitly distrusted"},
    {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "certificate signature is invalid"},
    {CERT_TRUST_HAS_WEAK_SIGNATURE, kWeakSignature},
    {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "issuer certificate is not a CA, or the chain exceeds its path length"},
    {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "certificate is not valid for server authentication"},
    {CERT_TRUST_IS_UNTRUSTED_ROOT, "certificate signed by unknown authority"},
    {CERT_TRUST_IS_PARTIAL_CHAIN, "certificate signed by unknown authority"},
    {CERT_TRUST_IS_CYCLIC, "certificate chain is cyclic"},
    {CERT_TRUST_IS_NOT_TIME_NESTED, "certificate is valid outside its issuer's validity"},
    {CERT_TRUST_INVALID_EXTENSION, "certificate has an invalid extension"},
    {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, "certificate has an unsupported critical extension"},
    {CERT_TRUST_INVALID_POLICY_CONSTRAINTS, "certificate chain breaks its policy constraints"},
    {CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY, "certificate chain has no valid issuance policy"},
    {CERT_TRUST_INVALID_NAME_CONSTRAINTS, "certificate chain has invalid name constraints"},
    {CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT, "certificate chain has an unsupported name constraint"},
    {CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT, "certificate has a name its issuer's name constraints do not define"},
    {CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT,
     "certificate has a name its issuer's name constraints do not permit"},
    {CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT, "certificate has a name its issuer's name constraints exclude"},
    {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, "certificate revocation status is unknown"},
    {CERT_TRUST_IS_OFFLINE_REVOCATION, "certificate revocation server is offline"},
    {CERT_TRUST_CTL_IS_NOT_TIME_VALID, "certificate trust list has expired or is not yet valid"},
    {CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID, "certificate trust list signature is invalid"},
    {CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE, "certificate trust list is not valid for server authentication"},
};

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

// One DER element: its tag and contents; false when der is cut short or
// uses a length form DER forbids.
bool readDer(std::span<const unsigned char>& der, unsigned char& tag, std::span<const unsigned char>& contents) {
  if (der.size() < 2) return false;
  tag = der[0];
  std::size_t length = der[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4 || der.size() < 2 + bytes) return false;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | der[2 + i];
    header += bytes;
  }
  if (der.size() - header < length) return false;
  contents = der.subspan(header, length);
  der = der.subspan(header + length);
  return true;
}

constexpr unsigned char kSha1Oid[] = {0x2b, 0x0e, 0x03, 0x02, 0x1a};
constexpr unsigned char kMd5Oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05};

bool sameBytes(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// RSASSA-PSS names its hash in its parameters, SHA-1 when it names none.
// Parameters that cannot be read count as weak: the chain engine would not
// have verified such a signature either.
bool pssHashIsWeak(std::span<const unsigned char> der) {
  unsigned char tag = 0;
  std::span<const unsigned char> params;
  if (!readDer(der, tag, params) || tag != 0x30) return true;
  std::span<const unsigned char> hashField;
  if (params.empty() || params[0] != 0xa0) return true;  // the default hash: SHA-1
  if (!readDer(params, tag, hashField)) return true;
  std::span<const unsigned char> algorithm, oid;
  if (!readDer(hashField, tag, algorithm) || tag != 0x30) return true;
  if (!readDer(algorithm, tag, oid) || tag != 0x06) return true;
  return sameBytes(oid, kSha1Oid) || sameBytes(oid, kMd5Oid);
}

std::wstring lowerAscii(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return out;
}

bool dnsNameCovers(std::wstring_view pattern, std::wstring_view host) {
  if (!pattern.empty() && pattern.back() == L'.') pattern.remove_suffix(1);
  if (pattern.empty()) return false;
  const std::wstring p = lowerAscii(pattern);
  const std::wstring h = lowerAscii(host);
  // "*." and at least two more labels: "*.com" stands for nothing.
  if (p.size() > 2 && p.compare(0, 2, L"*.") == 0 && p.find(L'.', 2) != std::wstring::npos) {
    const std::size_t dot = h.find(L'.');
    return dot != 0 && dot != std::wstring::npos && h.compare(dot, std::wstring::npos, p, 1) == 0;
  }
  return p == h;
}

AltNames altNamesOf(PCCERT_CONTEXT cert) {
  AltNames names;
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, const_cast<CERT_EXTENSION*>(info->rgExtension));
  if (ext == nullptr) return names;
  CERT_ALT_NAME_INFO* decoded = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size)) {
    return names;
  }
  for (DWORD i = 0; i < decoded->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = decoded->rgAltEntry[i];
    if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && entry.pwszDNSName != nullptr) {
      names.dns.emplace_back(entry.pwszDNSName);
    } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
      names.ip.emplace_back(reinterpret_cast<const char*>(entry.IPAddress.pbData), entry.IPAddress.cbData);
    }
  }
  LocalFree(decoded);
  return names;
}

// The first certificate below the trusted root whose signature is weak; the
// root's own signature vouches for nothing.
bool hasWeakSignature(PCCERT_CHAIN_CONTEXT chain) {
  if (chain->cChain == 0) return false;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  for (DWORD i = 0; i + 1 < simple->cElement; ++i) {
    const CRYPT_ALGORITHM_IDENTIFIER& alg = simple->rgpElement[i]->pCertContext->pCertInfo->SignatureAlgorithm;
    if (alg.pszObjId == nullptr) return true;
    if (isWeakSignatureAlgorithm(alg.pszObjId, {alg.Parameters.pbData, alg.Parameters.cbData})) return true;
  }
  return false;
}

}  // namespace

std::string chainStatusText(unsigned long status) {
  for (const auto& [bit, text] : kChainStatusTexts) {
    if (status & bit) return text;
  }
  char text[64];
  std::snprintf(text, sizeof text, "certificate chain is invalid (status 0x%08lX)", status);
  return text;
}

bool isWeakSignatureAlgorithm(std::string_view oid, std::span<const unsigned char> parameters) {
  static constexpr std::string_view kWeak[] = {
      "1.2.840.113549.1.1.2",  // md2WithRSAEncryption
      "1.2.840.113549.1.1.3",  // md4WithRSAEncryption
      "1.2.840.113549.1.1.4",  // md5WithRSAEncryption
      "1.2.840.113549.1.1.5",  // sha1WithRSAEncryption
      "1.2.840.10040.4.3",     // dsa-with-sha1
      "1.2.840.10045.4.1",     // ecdsa-with-SHA1
      "1.3.14.3.2.2",          // the OIW's md4WithRSA
      "1.3.14.3.2.3",          // the OIW's md5WithRSA
      "1.3.14.3.2.4",          // the OIW's md4WithRSAEncryption
      "1.3.14.3.2.13",         // the OIW's dsaWithSHA
      "1.3.14.3.2.15",         // the OIW's shaWithRSASignature
      "1.3.14.3.2.27",         // the OIW's dsaWithSHA1
      "1.3.14.3.2.29",         // the OIW's sha1WithRSASignature
  };
  if (oid == szOID_RSA_SSA_PSS) return pssHashIsWeak(parameters);
  return std::find(std::begin(kWeak), std::end(kWeak), oid) != std::end(kWeak);
}

bool altNamesCover(const AltNames& names, std::wstring_view host) {
  host = withoutBrackets(host);
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(toUtf8(host), ec);
  if (!ec) {
    std::string bytes;
    if (address.is_v4()) {
      const auto b = address.to_v4().to_bytes();
      bytes.assign(b.begin(), b.end());
    } else {
      const auto b = address.to_v6().to_bytes();
      bytes.assign(b.begin(), b.end());
    }
    return std::find(names.ip.begin(), names.ip.end(), bytes) != names.ip.end();
  }
  if (!host.empty() && host.back() == L'.') host.remove_suffix(1);
  if (host.empty()) return false;
  return std::any_of(names.dns.begin(), names.dns.end(),
                     [&](const std::wstring& pattern) { return dnsNameCovers(pattern, host); });
}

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
  // The chain engine verifies weak signatures like any other.
  if (hasWeakSignature(chain)) return Error::plain(std::string(kPrefix) + kWeakSignature);
  // The SSL policy below would take the name from the CN when the
  // subjectAltName lacks it; browsers look at the subjectAltName alone.
  if (!altNamesCover(altNamesOf(cert), host)) {
    return Error::plain(kPrefix + policyStatusText(static_cast<DWORD>(CERT_E_CN_NO_MATCH), host));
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
  // The worker's own reference, let go however the job ends (also unrun).
  std::shared_ptr<const CERT_CONTEXT> own(CertDuplicateCertificateContext(cert), CertFreeCertificateContext);
  // Named, not temporaries of the co_await expression: GCC 12 destroys a
  // capturing lambda there twice.
  auto job = [own, host = std::move(host), timeoutMs, check] { return check(own.get(), host, timeoutMs); };
  const auto noThread = [](const std::system_error& e) { return Error::plain(std::string(kPrefix) + e.what()); };
  co_return co_await runOffLoop<Error>(deadline, std::move(job), noThread);
}

}  // namespace qm::win
