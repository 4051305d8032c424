#include "main/app.hpp"

namespace qm {

bool isClosedError(const Error& err) {
  if (err.kind() != Error::Kind::Net) return false;
  const Error cause = err.inner();
  return cause && cause.message() == "use of closed network connection";
}

}  // namespace qm
