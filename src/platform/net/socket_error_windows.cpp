#include <asio/error.hpp>

#include "platform/net/socket_error.hpp"
#include "platform/os/system_message_windows.hpp"

namespace qm {

std::string systemErrorText(const std::error_code& ec) {
  // Asio's own text goes through the ANSI code page, which garbles non-English
  // systems once printed as UTF-8; ask for the wide text instead.
  if (ec.category() == asio::system_category()) return win::systemMessage(static_cast<unsigned long>(ec.value()));
  return ec.message();
}

}  // namespace qm
