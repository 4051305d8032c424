/*
 * Computes the Sec-WebSocket-Accept answer to a client's key with OpenSSL's SHA-1 and Base64.
 */
#include "peer/accept_value.hpp"

#include <openssl/evp.h>

namespace qm::peer {

std::string acceptValue(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  // This is room for the Base64 of the largest digest plus the NUL that EVP_EncodeBlock appends. n
  // leaves the NUL out, so a 20-byte SHA-1 gives 28 characters.
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace qm::peer
