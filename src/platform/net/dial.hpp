#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/base/deadline.hpp"
#include "platform/net/tcp_conn.hpp"

namespace qm {

// Resolves host (a name or an IP literal, without brackets) and connects to
// the first of its addresses that answers, on the deadline's loop, with the
// tunnel's socket options (Nagle off, keep-alive). No proxy is consulted.
// Fails with a "dial tcp" record: "dial tcp: address <port>: invalid port",
// "dial tcp: lookup <host>: <cause>", "dial tcp <address>: <cause>" for the
// first address that refused, or an i/o timeout once the deadline comes.
Task<std::pair<std::unique_ptr<TcpConn>, Error>> dialTcp(const std::string& host, const std::string& port,
                                                         Deadline& deadline);

// The record of a dial that ran out of time, for the steps after the connect
// that are still part of the dial (a TLS handshake); remote may be empty.
Error dialTimeoutError(const std::string& remote);

}  // namespace qm
