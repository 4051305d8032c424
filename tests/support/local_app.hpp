#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qm::test {

// The local application's side of a tunnel: a blocking TCP connection to
// 127.0.0.1, every call bounded by a time-out so a broken tunnel fails the
// test instead of hanging it.
class LocalApp {
 public:
  // from: the loopback address to connect from.
  explicit LocalApp(int port, const std::string& from = "127.0.0.1");
  ~LocalApp();
  LocalApp(const LocalApp&) = delete;
  LocalApp& operator=(const LocalApp&) = delete;

  bool connected() const { return fd_ >= 0; }
  // "<our address>:<our port>", as the client labels the connection.
  std::string label() const;

  bool sendAll(std::span<const std::uint8_t> data);
  bool sendAll(const std::string& s) { return sendAll({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }
  // Reads exactly n bytes; fewer when the stream ended or timed out.
  std::vector<std::uint8_t> readExactly(std::size_t n);
  std::string readText(std::size_t n);
  // True when the peer ends the stream (a clean end or a reset) before the time-out.
  bool waitEnd();
  void close();
  // Ends the connection with a reset.
  void reset();

 private:
  int fd_ = -1;
};

// An incremental SHA-256 for comparing long streams without keeping them.
class Digest {
 public:
  Digest();
  ~Digest();
  void add(std::span<const std::uint8_t> data);
  std::string hex();

 private:
  EVP_MD_CTX* ctx_;
};

// n bytes from a seeded generator: the same stream for the same seed.
std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed);
// The SHA-256 of data in hex.
std::string hexDigest(std::span<const std::uint8_t> data);

}  // namespace qm::test
