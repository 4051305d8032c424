#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/task.hpp"

namespace qm {

using TimePoint = std::chrono::steady_clock::time_point;

// The time by which an operation must be done, and what stops it then. The
// steps of the operation hook the actions that end whatever they wait for
// (cancel a stream, close a socket); when the time comes the hooks still in
// place run once. Nothing runs after the Deadline is gone, and a hook that
// is gone never runs, so an action may use what lives as long as its hook.
// Everything happens on the executor's one loop.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, TimePoint at);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // An action in place; removing it is destroying the hook.
  class Hook {
   public:
    Hook() = default;

   private:
    friend class Deadline;
    explicit Hook(std::shared_ptr<std::function<void()>> action) : action_(std::move(action)) {}
    std::shared_ptr<std::function<void()>> action_;
  };

  // Runs action when the time comes, unless the hook is gone by then; at
  // once when it has already come.
  [[nodiscard]] Hook onExpiry(std::function<void()> action);

  bool expired() const { return state_->expired; }
  TimePoint at() const { return at_; }
  const asio::any_io_executor& executor() const { return ex_; }

  // Starts an operation whose completion handler start is given, and waits
  // for it or for the deadline, whichever comes first: nullopt means the
  // deadline. For the steps that cannot be cut short (a name lookup in the
  // system resolver): the caller abandons the operation, whose late
  // completion touches nothing but what the handler keeps alive.
  template <class Result, class Start>
  Task<std::optional<Result>> race(Start start);

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::vector<std::weak_ptr<std::function<void()>>> hooks;
    bool expired = false;
  };

  asio::any_io_executor ex_;
  TimePoint at_;
  std::shared_ptr<State> state_;
};

template <class Result, class Start>
Task<std::optional<Result>> Deadline::race(Start start) {
  if (expired()) co_return std::nullopt;
  auto slot = std::make_shared<std::optional<Result>>();
  // Never expires on its own: the operation's completion or the deadline cancels it.
  auto wake = std::make_shared<asio::steady_timer>(ex_, TimePoint::max());
  start([slot, wake](auto... args) {
    slot->emplace(std::move(args)...);
    wake->cancel();
  });
  const Hook hook = onExpiry([wake] { wake->cancel(); });
  if (!slot->has_value()) co_await wake->async_wait(kAsTuple);
  co_return std::move(*slot);
}

}  // namespace qm
