// The Windows headers depend on their order.
// clang-format off
#define SECURITY_WIN32
#include <windows.h>
#include <subauth.h>
#include <schannel.h>
#include <security.h>
// clang-format on

#include "platform/tls/schannel_policy_windows.hpp"

namespace qm::win {

namespace {

constexpr unsigned long kFirstSoundTls13Build = 20348;

constexpr ULONG kRequested = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                             ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                             ISC_REQ_USE_SUPPLIED_CREDS | ISC_REQ_MANUAL_CRED_VALIDATION;
constexpr ULONG kRequired = ISC_RET_SEQUENCE_DETECT | ISC_RET_REPLAY_DETECT | ISC_RET_CONFIDENTIALITY |
                            ISC_RET_ALLOCATED_MEMORY | ISC_RET_STREAM;

}  // namespace

unsigned long windowsBuild() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  static const unsigned long kBuild = [] {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto get = ntdll != nullptr
                   ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                   : nullptr;
    if (get == nullptr || get(&info) != 0) return 0ul;
    return static_cast<unsigned long>(info.dwBuildNumber);
  }();
  return kBuild;
}

bool underWine() {
  static const bool kWine = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return kWine;
}

unsigned long clientProtocols(unsigned long build) {
  return build >= kFirstSoundTls13Build ? SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT : SP_PROT_TLS1_2_CLIENT;
}

unsigned long offeredProtocols(unsigned long build) {
  const unsigned long policy = clientProtocols(build);
  return QM_SCHANNEL_TLS13 ? policy : policy & ~static_cast<unsigned long>(SP_PROT_TLS1_3_CLIENT);
}

unsigned long requestedContextFlags() { return kRequested; }

bool grantsRequestedAttributes(unsigned long attributes) { return (attributes & kRequired) == kRequired; }

}  // namespace qm::win
