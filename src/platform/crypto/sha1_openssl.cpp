#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "platform/crypto/sha1.hpp"

namespace qm {

std::array<std::uint8_t, 20> sha1(std::string_view data) {
  std::array<std::uint8_t, 20> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1 || len != digest.size()) {
    std::fputs("sha1 failed\n", stderr);
    std::abort();
  }
  return digest;
}

}  // namespace qm
