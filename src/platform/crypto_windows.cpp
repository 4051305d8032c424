// The Windows headers depend on their order.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <climits>
#include <cstdlib>

#include "platform/crypto.hpp"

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

void randomBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ULONG n = out.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(out.size());
    if (!ntSuccess(BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) std::abort();
    out = out.subspan(n);
  }
}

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

std::string base64Encode(std::span<const std::uint8_t> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace qm
