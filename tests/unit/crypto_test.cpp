#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/crypto/base64.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha1.hpp"

namespace qm {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha1, Fips180Vectors) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(sha1(c.input)), c.digest) << c.input.substr(0, 60);
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* input;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Encode(bytesOf(c.input)), c.encoded) << c.input;
}

TEST(Base64, EveryByteValueAndNoLineBreaks) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string encoded = base64Encode(all);
  EXPECT_EQ(encoded.size(), 344u);
  EXPECT_EQ(encoded.substr(0, 8), "AAECAwQF");
  EXPECT_EQ(encoded.substr(encoded.size() - 8), "/P3+/w==");
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
}

TEST(RandomBytes, FillsTheWholeBufferWithFreshBytes) {
  // Two 64-byte draws that match, or a draw that leaves a 16-byte run untouched, would
  // mean the source is not being used; the chance of either by luck is negligible.
  std::vector<std::uint8_t> a(64, 0), b(64, 0);
  randomBytes(a);
  randomBytes(b);
  EXPECT_NE(a, b);
  for (std::size_t off = 0; off + 16 <= a.size(); off += 16) {
    EXPECT_FALSE(std::all_of(a.begin() + off, a.begin() + off + 16, [](std::uint8_t v) { return v == 0; })) << off;
  }
  randomBytes({});  // an empty span is a no-op, not a failure
}

}  // namespace
}  // namespace qm
