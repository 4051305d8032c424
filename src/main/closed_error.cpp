#include "main/closed_error.hpp"

#include "platform/net/socket_error.hpp"

namespace qm {

bool isClosedError(const Error& err) {
  if (err.kind() != Error::Kind::Net) return false;
  const Error cause = err.inner();
  return cause && cause.message() == kClosedConnectionText;
}

}  // namespace qm
