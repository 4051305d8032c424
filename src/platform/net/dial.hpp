#pragma once

#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/deadline.hpp"
#include "platform/net/tcp_conn.hpp"

namespace qm {

// The first step of a dial: the addresses of host (a name or an IP literal,
// without brackets) at port, in the resolver's order, on the deadline's loop.
// Fails with "dial tcp: address <port>: invalid port", "dial tcp: lookup
// <host>: <cause>", or that with an i/o timeout once the deadline comes.
Task<std::pair<std::vector<asio::ip::tcp::endpoint>, Error>> resolveTcp(const std::string& host,
                                                                        const std::string& port, Deadline& deadline);

// The second: connects to one of the addresses with fast fallback between
// the two families, with the tunnel's socket options (Nagle off,
// keep-alive). No proxy is consulted. Fails with "dial tcp <address>:
// <cause>" for the first address of the first family when every attempt
// failed, or an i/o timeout once the deadline comes.
Task<std::pair<std::unique_ptr<TcpConn>, Error>> connectTcp(const std::vector<asio::ip::tcp::endpoint>& addresses,
                                                            Deadline& deadline);

// Both steps: resolves host and connects to it.
Task<std::pair<std::unique_ptr<TcpConn>, Error>> dialTcp(const std::string& host, const std::string& port,
                                                         Deadline& deadline);

// The record of a dial that ran out of time, for the steps after the connect
// that are still part of the dial (a TLS handshake); remote may be empty.
Error dialTimeoutError(const std::string& remote);

}  // namespace qm
