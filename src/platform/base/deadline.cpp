#include "platform/base/deadline.hpp"

namespace qm {

Deadline::Deadline(const asio::any_io_executor& ex, TimePoint at)
    : ex_(ex), at_(at), state_(std::make_shared<State>(ex)) {
  state_->timer.expires_at(at);
  state_->timer.async_wait([state = state_](const std::error_code& ec) {
    if (ec || state->expired) return;
    state->expired = true;
    // An action may hook another; those run at once from onExpiry.
    const auto hooks = std::move(state->hooks);
    for (const auto& weak : hooks) {
      if (auto action = weak.lock()) (*action)();
    }
  });
}

Deadline::~Deadline() {
  // A handler already queued finds the state expired and runs nothing.
  state_->expired = true;
  state_->hooks.clear();
  state_->timer.cancel();
}

Deadline::Hook Deadline::onExpiry(std::function<void()> action) {
  auto shared = std::make_shared<std::function<void()>>(std::move(action));
  if (state_->expired) {
    (*shared)();
  } else {
    std::erase_if(state_->hooks, [](const auto& weak) { return weak.expired(); });
    state_->hooks.push_back(shared);
  }
  return Hook(std::move(shared));
}

}  // namespace qm
