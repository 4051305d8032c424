#pragma once

namespace qm {

// A stream may finish an operation in place, without a trip through its
// event loop, only once between two turns of that loop: a connection that
// never waits would otherwise keep the other connections on its loop's
// thread from running. Streams call loopTurned() after each wait that went
// through the loop.
inline thread_local bool tookStepInPlace = false;

inline void loopTurned() { tookStepInPlace = false; }

// True when this thread may take a step in place now; the step is counted.
inline bool takeStepInPlace() {
  if (tookStepInPlace) return false;
  tookStepInPlace = true;
  return true;
}

}  // namespace qm
