#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/base/deadline.hpp"
#include "platform/net/byte_stream.hpp"
#include "platform/net/tcp_conn.hpp"

namespace qm {

// A TLS 1.2-or-later client handshake on tcp with server name indication for
// host, the chain checked against the system's trusted roots and the
// certificate's name against host (an IP literal against its addresses); no
// ALPN, no client certificate, no renegotiation. Fails with the first error,
// or with "dial tcp <remote>: i/o timeout" once the deadline comes.
// The stream's read and write errors are network records like TcpConn's; the
// end of the stream (close alert or plain TCP end) reads as Error::eof().
// close() sends a close alert in the background, bounded in time, unless a
// write was cut short or the stream broke.
Task<std::pair<std::unique_ptr<ByteStream>, Error>> startTls(std::unique_ptr<TcpConn> tcp, const std::string& host,
                                                             Deadline& deadline);

}  // namespace qm
