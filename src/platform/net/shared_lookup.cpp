#include "platform/net/shared_lookup.hpp"

#include <asio/io_context.hpp>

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

SharedLookup::SharedLookup(Resolve resolve, LookupClock clock) : state_(std::make_shared<State>()) {
  state_->resolve = std::move(resolve);
  state_->clock = std::move(clock);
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

std::shared_ptr<SharedLookup::Flight> SharedLookup::join(const std::shared_ptr<State>& state, const Key& key,
                                                         const Waiter& waiter) {
  std::lock_guard lock(state->mu);
  const TimePoint now = state->clock();
  auto& newest = state->newest[key];
  if (newest && now - newest->started < kJoinWindow) {
    newest->waiters.push_back(waiter);
    return newest;
  }
  // Replaced, not ended: an older lookup's job keeps it for its own waiters.
  auto flight = std::make_shared<Flight>(Flight{now, {}});
  flight->waiters.push_back(waiter);
  newest = flight;
  try {
    WorkerPool::shared().run([state, key, flight] {
      LookupAnswer answer = state->resolve(key.first, key.second);
      std::lock_guard lock(state->mu);
      // Out of the map first, unless a newer lookup took its place: a dial
      // from now on starts a lookup of its own or joins that newer one.
      if (const auto it = state->newest.find(key); it != state->newest.end() && it->second == flight) {
        state->newest.erase(it);
      }
      for (const auto& w : flight->waiters) w->deliver(answer);
      flight->waiters.clear();
      --state->running;
      state->idle.notify_all();
    });
    ++state->running;
  } catch (const std::system_error& e) {
    // No thread to be had: the waiters of this lookup hear it at once.
    for (const auto& w : flight->waiters) w->deliver(LookupAnswer{e.code(), {}});
    flight->waiters.clear();
    state->newest.erase(key);
  }
  return flight;
}

void SharedLookup::forget(const std::shared_ptr<State>& state, Flight& flight, const Waiter& waiter) {
  std::lock_guard lock(state->mu);
  std::erase(flight.waiters, waiter);
}

Task<std::optional<LookupAnswer>> SharedLookup::lookup(std::string host, std::string port, Deadline& deadline) {
  const Key key{std::move(host), std::move(port)};
  Waiter waiter;
  std::shared_ptr<Flight> flight;
  const std::shared_ptr<State> state = state_;
  // The waiter leaves with the wait (off_loop's rule: nothing is posted to
  // it then); this also takes it off its lookup's list.
  const ScopeExit left([&] {
    if (flight) forget(state, *flight, waiter);
  });
  co_return co_await awaitOffLoop<LookupAnswer>(deadline, [&](const Waiter& w) {
    waiter = w;
    flight = join(state, key, w);
  });
}

}  // namespace qm
