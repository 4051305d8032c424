#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <utility>

#include "platform/base/deadline.hpp"
#include "platform/net/dial.hpp"
#include "platform/tls/tls.hpp"

namespace qm::test {

// A TLS client stream to host:port, dialled and shaken hands under one
// deadline, as the WebSocket dial does before its upgrade.
inline Task<std::pair<std::unique_ptr<ByteStream>, Error>> connectTls(asio::any_io_executor ex, std::string host,
                                                                      std::string port, TimePoint at) {
  Deadline deadline(ex, at);
  auto [tcp, err] = co_await dialTcp(host, port, deadline);
  if (err) co_return std::pair{std::unique_ptr<ByteStream>(), std::move(err)};
  co_return co_await startTls(std::move(tcp), host, deadline);
}

}  // namespace qm::test
