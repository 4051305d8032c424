#pragma once

#include <openssl/ssl.h>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/tls/tls_wire_openssl.hpp"

// A TLS server in memory and the wire that joins the client's OpenSSL stream
// to it, with a chosen socket step failing: the client's error paths without
// sockets.
namespace qm::test {

// The server end: an OpenSSL server over memory BIOs with the Localhost test
// certificate, speaking only version (TLS1_2_VERSION or TLS1_3_VERSION). It
// echoes every byte it decrypts.
class MemoryTlsPeer {
 public:
  explicit MemoryTlsPeer(int version);
  ~MemoryTlsPeer();
  MemoryTlsPeer(const MemoryTlsPeer&) = delete;
  MemoryTlsPeer& operator=(const MemoryTlsPeer&) = delete;

  // Bytes from the client: kept, fed to the server, answered into toClient.
  void take(const void* data, std::size_t n);

  std::string toClient;        // the server's bytes not yet received by the client
  std::string fromClient;      // every byte the client sent, as sent
  std::string plain;           // what the server decrypted
  bool sawCloseAlert = false;  // the client's close alert arrived
  std::string error;           // the server's first failure, if any

 private:
  void pump();

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // the server reads from it
  BIO* out_ = nullptr;  // the server writes to it
};

// True when bytes are whole TLS records, one after the other.
bool wholeRecords(const std::string& bytes);

// How the failing step fails: Reset, a receive with ECONNRESET and a send
// with EPIPE, and every step after it too; End, a receive with the peer's end
// and a send with EPIPE, and every receive after it, while later sends still
// reach the peer (it closed its half only).
enum class WireFault { Reset, End };

struct WireLog {
  std::size_t steps = 0;  // the receives that found bytes, and the sends, so far
  bool fired = false;     // the failing step came
  bool firedOnSend = false;
  bool waiting = false;  // a wait is pending
};

struct WirePlan {
  std::size_t failAt = 0;  // the step that fails
  WireFault fault = WireFault::Reset;
  // Sends take at most kChoppySend bytes, and every other one finds the wire
  // full: a full socket, and records that leave in pieces.
  bool choppy = false;
};
inline constexpr std::size_t kChoppySend = 4096;

// The client's wire to peer, failing as plan says. Unless choppy, sends take
// everything; a wait for bytes ends when the peer has answered, or on cancel
// or close.
class ScriptedWire final : public TlsWire {
 public:
  ScriptedWire(asio::any_io_executor ex, MemoryTlsPeer& peer, WirePlan plan, std::shared_ptr<WireLog> log,
               unsigned short port);

  Io receive(void* data, std::size_t len) override;
  Io send(const void* data, std::size_t len) override;
  Task<std::error_code> wait(asio::socket_base::wait_type what) override;
  void cancel() override;
  void close() override;
  bool isOpen() const override { return open_; }
  asio::any_io_executor executor() override { return ex_; }
  Error failure(std::string_view op, const std::error_code& ec) const override;
  Error failure(std::string_view op, Error cause) const override;
  const std::string& remoteText() const override { return remote_; }
  unsigned short remotePort() const override { return port_; }

 private:
  // Counts a step; true when it must fail.
  bool failsNow(bool isSend);

  asio::any_io_executor ex_;
  MemoryTlsPeer& peer_;
  WirePlan plan_;
  bool fullLast_ = false;  // choppy: the last send found the wire full
  std::shared_ptr<WireLog> log_;
  asio::steady_timer wake_;
  std::string remote_ = "memory peer";
  unsigned short port_;
  bool open_ = true;
  bool answered_ = false;  // the peer answered while a wait was pending
};

}  // namespace qm::test
