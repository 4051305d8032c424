// Hostile relay bytes through the frame reader: headers, fragments, control
// frames between them, the inbound limit and close payload checks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "support/ws_reader_drive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string broken = qm::driveFrameReader(std::span(data, size));
  if (!broken.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
    __builtin_trap();
  }
  return 0;
}
