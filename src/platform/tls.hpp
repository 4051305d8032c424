#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/stream.hpp"

namespace qm {

using Deadline = std::chrono::steady_clock::time_point;

// Resolves host, connects over TCP (Nagle off, keep-alive 15 s / 15 s, no proxy)
// and completes a TLS 1.2-or-later handshake with server name indication for
// host, the chain checked against the system's trusted roots and the
// certificate's name against host; no ALPN, no client certificate.
// Fails with the first error, or with an i/o timeout once deadline passes.
// The stream's read and write errors are network records like TcpConn's; the
// end of the stream (close alert or plain TCP end) reads as Error::eof().
Task<std::pair<std::unique_ptr<ByteStream>, Error>> connectTls(asio::any_io_executor ex, const std::string& host,
                                                               const std::string& port, Deadline deadline);

}  // namespace qm
