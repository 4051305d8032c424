// Arbitrary command lines: NUL bytes split the input into arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "main/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  const qm::CommandLine cl = qm::parseCommandLine("prog", args);
  // Exactly one outcome, and a run always has both options.
  if (cl.run && (cl.options.token.empty() || cl.options.localPort == 0)) __builtin_trap();
  if (!cl.run && cl.exitStatus != 0 && cl.exitStatus != 1 && cl.exitStatus != 2) __builtin_trap();
  const qm::IntParse p = qm::parseInt64(args.front());
  if (p.error.empty() && args.front().empty()) __builtin_trap();
  return 0;
}
