// The Windows headers depend on their order.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <climits>
#include <cstdlib>

#include "platform/crypto/sha1.hpp"

namespace qm {

namespace {

bool ntSuccess(NTSTATUS s) { return s >= 0; }

// Opened once: providers are costly to open and safe to share between threads.
BCRYPT_ALG_HANDLE sha1Provider() {
  static const BCRYPT_ALG_HANDLE kProvider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!ntSuccess(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) std::abort();
    return h;
  }();
  return kProvider;
}

}  // namespace

std::array<std::uint8_t, 20> sha1(std::string_view data) {
  std::array<std::uint8_t, 20> digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The hash object lives in memory BCrypt allocates itself (no object buffer given).
  if (!ntSuccess(BCryptCreateHash(sha1Provider(), &hash, nullptr, 0, nullptr, 0, 0))) std::abort();
  auto* p = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
  std::size_t left = data.size();
  while (left > 0) {
    const ULONG n = left > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(left);
    if (!ntSuccess(BCryptHashData(hash, p, n, 0))) std::abort();
    p += n;
    left -= n;
  }
  if (!ntSuccess(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) std::abort();
  BCryptDestroyHash(hash);
  return digest;
}

}  // namespace qm
