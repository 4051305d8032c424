#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/crypto.hpp"

namespace qm {

void randomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; draw in pieces so any span size is served.
  while (!out.empty()) {
    const std::size_t n = out.size() < INT_MAX ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      std::fputs("random source failed\n", stderr);
      std::abort();
    }
    out = out.subspan(n);
  }
}

std::array<std::uint8_t, 20> sha1(std::string_view data) {
  std::array<std::uint8_t, 20> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1 || len != digest.size()) {
    // Only a broken crypto library gets here; a wrong digest must never be used.
    std::fputs("sha1 failed\n", stderr);
    std::abort();
  }
  return digest;
}

std::string base64Encode(std::span<const std::uint8_t> data) {
  // EVP_EncodeBlock takes an int count; pieces of a multiple of 3 bytes join without padding between them.
  constexpr std::size_t kPiece = 3 * (1 << 20);
  const std::size_t encodedSize = (data.size() + 2) / 3 * 4;
  std::string out(encodedSize + 1, '\0');  // room for the NUL that EVP_EncodeBlock appends
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  while (!data.empty()) {
    const std::size_t n = data.size() < kPiece ? data.size() : kPiece;
    dst += EVP_EncodeBlock(dst, data.data(), static_cast<int>(n));
    data = data.subspan(n);
  }
  out.resize(encodedSize);
  return out;
}

}  // namespace qm
