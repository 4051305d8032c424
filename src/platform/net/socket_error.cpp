#include "platform/net/socket_error.hpp"

#include <asio/error.hpp>

namespace qm {

const Error& closedCause() {
  static const Error kErr = Error::plain(std::string(kClosedConnectionText), Error::Condition::ConnectionClosed);
  return kErr;
}

const Error& timeoutCause() {
  static const Error kErr = Error::plain("i/o timeout", Error::Condition::Timeout);
  return kErr;
}

Error socketCause(const std::error_code& ec, bool closed) {
  if (ec == asio::error::eof) return Error::eof();
  if (closed || ec == asio::error::bad_descriptor) return closedCause();
  if (ec == asio::error::operation_aborted) return timeoutCause();
  return Error::plain(systemErrorText(ec));
}

Error socketError(std::string_view op, const std::string& local, const std::string& remote, const std::error_code& ec,
                  bool closed) {
  Error cause = socketCause(ec, closed);
  if (cause.isEof()) return cause;
  return Error::net(std::string(op), "tcp", local, remote, std::move(cause));
}

}  // namespace qm
