#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/error.hpp"

namespace qm {

// The cause of every operation on a connection or listener that was already
// closed; the accept loop tells a closed listener by it.
inline constexpr std::string_view kClosedConnectionText = "use of closed network connection";

// "use of closed network connection" (ConnectionClosed).
const Error& closedCause();
// "i/o timeout" (Timeout): the cause of an operation cut short by a deadline.
const Error& timeoutCause();

// The system's own words for a failed call, as UTF-8 on one line.
std::string systemErrorText(const std::error_code& ec);

// The cause of a failed socket operation: Error::eof() at the end of the
// stream, closedCause() when the socket had been closed (closed, or the
// system says so), timeoutCause() when the operation was cancelled, else the
// system's words.
Error socketCause(const std::error_code& ec, bool closed);

// The record of a failed socket operation, "<op> tcp[ <local>-><remote>]:
// <cause>"; Error::eof() itself at the end of the stream.
Error socketError(std::string_view op, const std::string& local, const std::string& remote, const std::error_code& ec,
                  bool closed);

}  // namespace qm
