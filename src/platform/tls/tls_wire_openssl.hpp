#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/socket_base.hpp>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"
#include "platform/base/task.hpp"
#include "platform/net/byte_stream.hpp"
#include "platform/net/tcp_conn.hpp"

namespace qm {

// The transport under the OpenSSL stream: the one place its bytes meet a
// socket. The engine reads from it; the driver sends to it and waits on it.
// Tests put a scripted one in its place.
class TlsWire {
 public:
  // What a receive or send did: n bytes (0 from receive: the peer's end), or
  // the errno that stopped it; EAGAIN means "not now, wait".
  struct Io {
    std::size_t n = 0;
    int err = 0;
    bool wouldBlock() const { return err == EAGAIN || err == EWOULDBLOCK; }
  };

  virtual ~TlsWire() = default;

  // Without waiting, as much as is there, at most len bytes.
  virtual Io receive(void* data, std::size_t len) = 0;
  // Without waiting, as much of data as the transport takes now.
  virtual Io send(const void* data, std::size_t len) = 0;
  // Completes once a receive or send may get further, or with the error that
  // ended the wait (operation_aborted after cancel() or close()).
  virtual Task<std::error_code> wait(asio::socket_base::wait_type what) = 0;
  // Ends the pending waits; later ones wait again.
  virtual void cancel() = 0;
  // Releases the transport; pending waits end. Idempotent.
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  virtual asio::any_io_executor executor() = 0;

  // The network record of op failing on this transport, as TcpConn words it.
  virtual Error failure(std::string_view op, const std::error_code& ec) const = 0;
  virtual Error failure(std::string_view op, Error cause) const = 0;
  virtual const std::string& remoteText() const = 0;
  virtual unsigned short remotePort() const = 0;
};

// The wire over a connected, non-blocking TCP socket.
std::unique_ptr<TlsWire> socketWire(std::unique_ptr<TcpConn> tcp);

// startTls (tls.hpp) over any wire; startTls runs it over socketWire.
Task<std::pair<std::unique_ptr<ByteStream>, Error>> startTlsOver(std::unique_ptr<TlsWire> wire, const std::string& host,
                                                                 Deadline& deadline);

}  // namespace qm
