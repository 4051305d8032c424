#pragma once

#include <utility>

namespace qm {

// Runs fn on exit from the scope: the clean-ups, registered as soon as a
// resource is acquired, run in reverse order on every way out.
template <class Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

}  // namespace qm
