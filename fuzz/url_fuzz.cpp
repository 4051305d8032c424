// Arbitrary tokens through the relay URL read-back: never a crash, and never
// an error text that shows any byte of the token.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/websocket/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string token(reinterpret_cast<const char*>(data), size);
  const std::string base = "wss://relay.example.test/qm/ws/tunnel";
  const auto [url, err] = qm::parseUrl(base + "?token=" + token);
  if (err) {
    if (err.message().find("?") != std::string::npos) __builtin_trap();
    if (err.message().rfind("parse \"" + base + "\": ", 0) != 0) __builtin_trap();
    return 0;
  }
  // The query the relay sees is the token up to its first '#', unchanged.
  if (url.rawQuery != "token=" + token.substr(0, token.find('#'))) __builtin_trap();
  if (url.hostname() != "relay.example.test") __builtin_trap();
  return 0;
}
