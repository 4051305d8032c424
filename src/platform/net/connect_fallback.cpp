#include "platform/net/connect_fallback.hpp"

#include <asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <utility>

namespace qm {

namespace {

// What the attempts' completions share with the dial; it outlives the dial
// for the share timers' cancelled waits.
struct Shared {
  explicit Shared(const asio::any_io_executor& ex) : wake(ex) {}
  struct Attempt {
    std::unique_ptr<asio::steady_timer> share;
    bool running = false;
    bool byTime = false;
    std::error_code ec;
  };
  asio::steady_timer wake;
  std::vector<Attempt> attempts;
  std::deque<std::size_t> finished;
  std::size_t live = 0;
};

}  // namespace

Task<FallbackOutcome> connectWithFallback(const std::vector<bool>& isV6, Deadline& deadline, ConnectAttempts& attempts,
                                          FallbackTiming timing) {
  using Clock = FallbackSchedule::Clock;
  const asio::any_io_executor& ex = deadline.executor();
  FallbackSchedule schedule(isV6, deadline.at(), timing);
  auto shared = std::make_shared<Shared>(ex);
  shared->attempts.resize(isV6.size());

  const auto launch = [&](const std::vector<FallbackSchedule::Start>& starts) {
    for (const auto& s : starts) {
      auto& attempt = shared->attempts[s.address];
      ++shared->live;
      attempt.running = true;
      attempt.share = std::make_unique<asio::steady_timer>(ex, s.until);
      attempt.share->async_wait([&attempts, shared, address = s.address](const std::error_code& ec) {
        // A share that ran out as its attempt completed may come after the
        // dial, when the attempts are gone.
        if (ec || !shared->attempts[address].running) return;
        shared->attempts[address].byTime = true;
        attempts.cancel(address);
      });
      attempts.start(s.address, [shared, address = s.address](std::error_code ec) {
        shared->attempts[address].ec = ec;
        shared->finished.push_back(address);
        shared->wake.cancel();
      });
    }
  };
  // Takes the completions in; while the dial is on, a failure starts what
  // the schedule has next.
  std::optional<std::size_t> winner;
  bool draining = false;
  const auto collect = [&] {
    while (!shared->finished.empty()) {
      const std::size_t address = shared->finished.front();
      shared->finished.pop_front();
      --shared->live;
      auto& attempt = shared->attempts[address];
      attempt.running = false;
      attempt.share->cancel();
      if (!attempt.ec && !winner && !deadline.expired()) {
        winner = address;
      } else if (attempt.ec && !draining) {
        // Past the deadline nothing new starts, and this failure counts as its timeout.
        if (deadline.expired()) schedule.ended();
        launch(schedule.failed(address, Clock::now(), attempt.byTime));
      }
    }
  };

  const Deadline::Hook hook = deadline.onExpiry([shared] { shared->wake.cancel(); });
  launch(schedule.begin(Clock::now()));
  for (;;) {
    collect();
    if (winner || deadline.expired() || schedule.exhausted()) break;
    launch(schedule.tick(Clock::now()));
    if (!shared->finished.empty()) continue;
    shared->wake.expires_at(schedule.wakeAt().value_or(Clock::time_point::max()));
    co_await shared->wake.async_wait(kAsTuple);
  }

  // The rivals of a winner, or what the deadline cut short: every attempt
  // still running is cancelled and awaited, so none outlives the dial.
  draining = true;
  if (!winner && deadline.expired()) schedule.ended();
  for (std::size_t address : schedule.running()) {
    if (address != winner) attempts.cancel(address);
  }
  while (shared->live > 0) {
    collect();
    if (shared->live == 0) break;
    shared->wake.expires_at(Clock::time_point::max());
    co_await shared->wake.async_wait(kAsTuple);
  }

  FallbackOutcome outcome;
  outcome.winner = winner;
  if (!winner) {
    outcome.reported = schedule.reported().value_or(0);
    const auto& attempt = shared->attempts[outcome.reported];
    outcome.timedOut = deadline.expired() || attempt.byTime;
    outcome.ec = attempt.ec;
  }
  co_return outcome;
}

}  // namespace qm
