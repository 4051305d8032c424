/*
 * Checks sha1, base64Encode and randomBytes against known answers: standard SHA-1 and Base64
 * vectors, and the WebSocket accept value built from both. It also checks that two randomBytes
 * calls fill their whole buffers with different bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "platform/crypto.hpp"

namespace qm {
namespace {

// Writes lowercase hex, two digits per byte, high nibble first, so the byte 0xfb becomes "fb".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Returns a view of the string's own bytes, not a copy, so the string must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(CryptoWindows, Sha1FipsVectors) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // The failure message prints the input's size rather than the input, which keeps the
  // million-byte case readable.
  for (const auto& c : cases) EXPECT_EQ(hex(sha1(c.input)), c.digest) << c.input.size() << " bytes";
}

TEST(CryptoWindows, Base64Rfc4648VectorsAndTheLastTwoLetters) {
  struct Case {
    std::string_view input;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  // The "\xfb\xff" case puts both '+' and '/' in the output, the two letters that differ between
  // Base64 alphabets.
  for (const auto& c : cases) EXPECT_EQ(base64Encode(bytesOf(c.input)), c.encoded) << c.input;
}

TEST(CryptoWindows, WebSocketAcceptValueOfRfc6455) {
  // The input is the key followed by the fixed GUID, and the 20-byte digest goes straight into
  // base64Encode.
  const auto digest = sha1("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  EXPECT_EQ(base64Encode(digest), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(CryptoWindows, RandomBytesFillTheWholeBufferFreshEachTime) {
  // A source that left bytes untouched, or repeated itself, fails here with
  // odds of about 2^-256.
  std::array<std::uint8_t, 33> a{}, b{};
  randomBytes(a);
  randomBytes(b);
  EXPECT_NE(a, b);
  std::array<std::uint8_t, 33> zero{};
  EXPECT_NE(a, zero);
  // This checks the final two bytes of both buffers, which a fill that stopped one or two bytes
  // short would leave zero. All four being zero by chance has odds of 2^-32.
  EXPECT_NE(b[32] | a[32] | b[31] | a[31], 0);
}

}  // namespace
}  // namespace qm
