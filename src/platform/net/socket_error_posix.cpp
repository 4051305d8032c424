#include "platform/net/socket_error.hpp"

namespace qm {

std::string systemErrorText(const std::error_code& ec) { return ec.message(); }

}  // namespace qm
