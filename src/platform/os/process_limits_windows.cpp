#include <windows.h>

#include <bit>

#include "platform/os/process_limits.hpp"

namespace qm {

// Winsock has no per-process descriptor limit to raise.
void raiseOpenFileLimit() {}

unsigned usableCores() {
  DWORD_PTR process = 0, system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) return 1;
  return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
}

}  // namespace qm
