#pragma once

// Windows only: what the two halves of the Schannel stream share, the
// handshake (tls_schannel.cpp) and the record layer (tls_records_schannel.cpp).
// The Windows headers depend on their order.
// clang-format off
#define SCHANNEL_USE_BLACKLISTS
#define SECURITY_WIN32
#include <winsock2.h>
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
// clang-format on

#include <asio/ip/tcp.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/async_lock.hpp"
#include "platform/base/error.hpp"
#include "platform/base/task.hpp"
#include "platform/net/byte_stream.hpp"
#include "platform/net/tcp_conn.hpp"
#include "platform/tls/sspi_windows.hpp"

namespace qm::schannel {

// The largest record a peer may send: header, 2^14 bytes and the most
// expansion TLS 1.2 allows. One receive buffer of this size always holds a
// whole record, so decryption never waits on a buffer that cannot grow.
constexpr std::size_t kMaxRecord = 5 + 16'384 + 2'048;

Error tlsError(const std::string& what);
Error tlsStatusError(const char* what, SECURITY_STATUS status);

// A buffer Schannel allocated (ISC_REQ_ALLOCATE_MEMORY), freed on every way out.
struct ContextBuffer {
  const SecurityFunctionTableW* sspi;
  void* p = nullptr;
  ~ContextBuffer() {
    if (p != nullptr) sspi->FreeContextBuffer(p);
  }
};

// Everything a connection owns. Shared by the stream handle and by every
// coroutine working on it, so background work (the close alert) and a read
// that is finishing keep it alive after the handle is gone.
struct TlsCore {
  explicit TlsCore(std::unique_ptr<TcpConn> conn)
      : tcp(std::move(conn)), sock(tcp->socket()), writer(sock.get_executor()) {}
  ~TlsCore() {
    if (hasContext) sspi->DeleteSecurityContext(&context);
  }
  TlsCore(const TlsCore&) = delete;
  TlsCore& operator=(const TlsCore&) = delete;

  Error netError(const char* op, const std::error_code& ec) const { return tcp->failure(op, ec, closed); }

  // Drops the record just handed out and moves the bytes of later records to
  // the front.
  void dropDecrypted() {
    if (extraLen > 0) std::memmove(in.data(), in.data() + inLen - extraLen, extraLen);
    inLen = extraLen;
    extraLen = 0;
    plain = nullptr;
    plainLen = 0;
  }

  std::unique_ptr<TcpConn> tcp;
  asio::ip::tcp::socket& sock;
  // Data records, handshake replies and the close alert must not interleave on the wire.
  AsyncLock writer;
  std::wstring host;
  const SecurityFunctionTableW* sspi = nullptr;  // every SSPI call goes through it
  CredHandle credentials{};
  DWORD offered = 0;  // the protocols the credentials offer
  CtxtHandle context{};
  bool hasContext = false;
  ULONG attributes = 0;  // what the finished handshake granted
  DWORD protocol = 0;    // what it agreed on
  SecPkgContext_StreamSizes sizes{};

  // Received ciphertext in [0, inLen). DecryptMessage works in place: the
  // plaintext of a record stays inside the buffer until it has been handed
  // out, followed by the last extraLen bytes, which belong to later records.
  std::vector<std::uint8_t> in;
  std::size_t inLen = 0;
  std::uint8_t* plain = nullptr;
  std::size_t plainLen = 0;
  std::size_t extraLen = 0;
  std::vector<std::uint8_t> out;           // records being encrypted in place
  std::vector<std::uint8_t> pendingToken;  // an answer to a post-handshake message, for the writer to send

  bool closed = false;
  bool cancelled = false;  // cancel(): no read or write may start any more
  Error readError;         // sticky: the peer's close alert, or a TLS failure
  Error writeError;        // sticky: a record may have been cut short
};

// Runs InitializeSecurityContext until the handshake, or the processing of a
// post-handshake message, is complete, feeding it what is in st->in and
// reading more when it asks for it. The handshake writes its answers itself;
// after it they are queued for the writer (queueToken).
Task<Error> handshakeLoop(std::shared_ptr<TlsCore> st, bool haveInput, bool postHandshake);

// What Schannel answers to a TLS 1.3 post-handshake message (a key update)
// waits for the writer, and the reader goes on: it must not wait behind a
// data write that the peer's flow control holds up. A write in progress
// sends it before its next record.
void queueToken(const std::shared_ptr<TlsCore>& st, const SecBuffer& token);

// The stream over a finished handshake whose session has been checked.
std::unique_ptr<ByteStream> makeStream(std::shared_ptr<TlsCore> st);

}  // namespace qm::schannel
