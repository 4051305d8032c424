#pragma once

#include <asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <utility>

#include "platform/log.hpp"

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

inline void logEscaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logLine(std::string("任务异常终止: ") + ex.what());
  } catch (...) {
    logLine("任务异常终止");
  }
}

// Starts a concurrent task; anything it throws is logged, never lost.
template <class Executor, class Awaitable>
void spawn(Executor&& ex, Awaitable&& task) {
  asio::co_spawn(std::forward<Executor>(ex), std::forward<Awaitable>(task), [](std::exception_ptr e) { logEscaped(e); });
}

}  // namespace qm
