#pragma once

namespace qm {

// Raises the soft open-file limit to the hard limit, so the number of tunnels
// is bounded by the system rather than a conservative default. Best effort.
void raiseOpenFileLimit();

// The number of processors this process may run on (its affinity), at least 1.
unsigned usableCores();

}  // namespace qm
