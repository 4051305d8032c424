#pragma once

#include <asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "platform/net/byte_stream.hpp"

namespace qm {

// "ip:port" ("[ip]:port" for IPv6).
std::string endpointText(const asio::ip::tcp::endpoint& ep);

// A connected TCP socket: a local connection, or the transport under a TLS
// stream. Errors are network records ("read tcp a->b: cause").
class TcpConn final : public ByteStream {
 public:
  explicit TcpConn(asio::ip::tcp::socket sock);

  // The addresses, taken when the connection was made; empty (port 0) if unknown.
  const std::string& localText() const { return local_; }
  const std::string& remoteText() const { return remote_; }
  unsigned short remotePort() const { return remotePort_; }
  asio::ip::tcp::socket& socket() { return sock_; }
  bool closed() const { return closed_; }

  // The record of op failing on this connection because of ec (Error::eof()
  // for the end of the stream). closed: its owner had closed the stream
  // above it, whatever ec says.
  Error failure(std::string_view op, const std::error_code& ec, bool closed = false) const;
  // The record of op failing on this connection because of cause.
  Error failure(std::string_view op, Error cause) const;

  Task<ReadResult> readSome(asio::mutable_buffer buf) override;
  Task<Error> writeAll(asio::const_buffer buf) override;
  void cancel() override;
  void close() override;

 private:
  asio::ip::tcp::socket sock_;
  std::string local_, remote_;
  unsigned short remotePort_ = 0;
  bool closed_ = false;
  bool cancelled_ = false;
};

}  // namespace qm
