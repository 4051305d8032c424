// Hostile upgrade responses: never a crash, and never an accepted upgrade
// without the accept value for the key that was sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/websocket/handshake.hpp"
#include "platform/websocket/http_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
  static const std::string kAccept = qm::computeAcceptKey(kKey);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = qm::http::findHeadEnd(input);
  if (end > input.size()) __builtin_trap();
  const qm::UpgradeCheck check = qm::checkUpgradeResponse(end ? input.substr(0, end) : input, kKey);
  if (!check.err && input.find(kAccept) == std::string_view::npos) __builtin_trap();
  if (!check.err && input.find("101") == std::string_view::npos) __builtin_trap();
  return 0;
}
