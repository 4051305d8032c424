#include "platform/limits.hpp"

namespace qm {

// Winsock has no per-process descriptor limit to raise.
void raiseOpenFileLimit() {}

}  // namespace qm
