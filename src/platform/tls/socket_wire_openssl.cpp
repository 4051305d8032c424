#include <sys/socket.h>

#include <cerrno>

#include "platform/tls/tls_wire_openssl.hpp"

namespace qm {

namespace {

// send() with MSG_NOSIGNAL, so a reset peer is an error, not a signal that
// ends the process. The socket is non-blocking already (TcpConn).
class SocketWire final : public TlsWire {
 public:
  explicit SocketWire(std::unique_ptr<TcpConn> tcp) : tcp_(std::move(tcp)), sock_(tcp_->socket()) {}

  Io receive(void* data, std::size_t len) override {
    const ssize_t n = ::recv(sock_.native_handle(), data, len, 0);
    if (n >= 0) return Io{.n = static_cast<std::size_t>(n)};
    // Interrupted: wait for the socket as if it were empty, then try again.
    return Io{.err = errno == EINTR ? EAGAIN : errno};
  }

  Io send(const void* data, std::size_t len) override {
    for (;;) {
      const ssize_t n = ::send(sock_.native_handle(), data, len, MSG_NOSIGNAL);
      if (n >= 0) return Io{.n = static_cast<std::size_t>(n)};
      if (errno != EINTR) return Io{.err = errno};
    }
  }

  Task<std::error_code> wait(asio::socket_base::wait_type what) override {
    auto [ec] = co_await sock_.async_wait(what, kAsTuple);
    co_return ec;
  }

  void cancel() override { tcp_->cancel(); }
  void close() override { tcp_->close(); }
  bool isOpen() const override { return sock_.is_open(); }
  asio::any_io_executor executor() override { return sock_.get_executor(); }

  Error failure(std::string_view op, const std::error_code& ec) const override { return tcp_->failure(op, ec); }
  Error failure(std::string_view op, Error cause) const override { return tcp_->failure(op, std::move(cause)); }
  const std::string& remoteText() const override { return tcp_->remoteText(); }
  unsigned short remotePort() const override { return tcp_->remotePort(); }

 private:
  std::unique_ptr<TcpConn> tcp_;
  asio::ip::tcp::socket& sock_;
};

}  // namespace

std::unique_ptr<TlsWire> socketWire(std::unique_ptr<TcpConn> tcp) {
  return std::make_unique<SocketWire>(std::move(tcp));
}

}  // namespace qm
