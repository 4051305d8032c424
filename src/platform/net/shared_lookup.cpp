#include "platform/net/shared_lookup.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "platform/base/scope_exit.hpp"
#include "platform/base/worker_pool.hpp"

namespace qm {

namespace {

LookupAnswer systemResolve(const std::string& host, const std::string& port) {
  // Asio's own lookup, synchronous on this thread, so its errors are those
  // the dial always reported.
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  LookupAnswer answer;
  const auto results = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, answer.ec);
  for (const auto& entry : results) answer.addresses.push_back(entry.endpoint());
  return answer;
}

}  // namespace

SharedLookup::SharedLookup(Resolve resolve) : state_(std::make_shared<State>()) {
  state_->resolve = std::move(resolve);
}

SharedLookup::~SharedLookup() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [this] { return state_->running == 0; });
}

SharedLookup& SharedLookup::system() {
  // Never destroyed: a lookup blocked in the system resolver may outlast main.
  static auto* const shared = new SharedLookup(systemResolve);
  return *shared;
}

void SharedLookup::join(const std::shared_ptr<State>& state, const Key& key, std::shared_ptr<Waiter> waiter) {
  std::lock_guard lock(state->mu);
  auto [it, first] = state->inFlight.try_emplace(key);
  it->second.push_back(std::move(waiter));
  if (!first) return;
  try {
    WorkerPool::shared().run([state, key] {
      LookupAnswer answer = state->resolve(key.first, key.second);
      std::lock_guard lock(state->mu);
      // Out of the map first: a dial from now on starts a lookup of its own.
      auto waiters = std::move(state->inFlight[key]);
      state->inFlight.erase(key);
      // Posted under the lock, so a waiter that left is never posted to.
      for (auto& w : waiters) {
        asio::post(w->ex, [w, answer] {
          if (!w->gone) w->handler(answer);
        });
      }
      --state->running;
      state->idle.notify_all();
    });
    ++state->running;
  } catch (const std::system_error& e) {
    // No thread to be had: the waiters of this lookup hear it at once.
    for (auto& w : it->second) {
      asio::post(w->ex, [w, ec = e.code()] {
        if (!w->gone) w->handler(LookupAnswer{ec, {}});
      });
    }
    state->inFlight.erase(it);
  }
}

void SharedLookup::leave(const std::shared_ptr<State>& state, const Key& key, const std::shared_ptr<Waiter>& waiter) {
  waiter->gone = true;
  std::lock_guard lock(state->mu);
  const auto it = state->inFlight.find(key);
  if (it != state->inFlight.end()) std::erase(it->second, waiter);
}

Task<std::optional<LookupAnswer>> SharedLookup::lookup(std::string host, std::string port, Deadline& deadline) {
  const Key key{std::move(host), std::move(port)};
  std::shared_ptr<Waiter> waiter;
  const std::shared_ptr<State> state = state_;
  // Also when the loop drops this task: nothing is posted to a waiter gone.
  const ScopeExit left([&] {
    if (waiter) leave(state, key, waiter);
  });
  co_return co_await deadline.race<LookupAnswer>([&](auto handler) {
    waiter = std::make_shared<Waiter>(Waiter{deadline.executor(), std::move(handler)});
    join(state, key, waiter);
  });
}

}  // namespace qm
