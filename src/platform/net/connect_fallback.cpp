#include "platform/net/connect_fallback.hpp"

#include <asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <utility>

namespace qm {

namespace {

using Clock = FallbackSchedule::Clock;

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

// One dial's attempts, taken in three steps: run until an answer, drain,
// outcome. Which attempts are live is known here, from their completions,
// not from the schedule: the drain never depends on when shares end.
class FallbackRun {
 public:
  FallbackRun(const std::vector<bool>& isV6, Deadline& deadline, ConnectAttempts& attempts, FallbackTiming timing)
      : deadline_(deadline),
        attempts_(attempts),
        schedule_(isV6, deadline.at(), timing),
        shared_(std::make_shared<Shared>(deadline.executor())),
        hook_(deadline.onExpiry([shared = shared_] { shared->wake.cancel(); })) {
    shared_->attempts.resize(isV6.size());
  }

  // Until an attempt connects, every one has failed, or the deadline comes.
  Task<void> untilAnswered() {
    launch(schedule_.begin(Clock::now()));
    for (;;) {
      collect();
      if (winner_ || deadline_.expired() || schedule_.exhausted()) co_return;
      launch(schedule_.tick(Clock::now()));
      if (!shared_->finished.empty()) continue;
      co_await wakeAt(schedule_.wakeAt().value_or(Clock::time_point::max()));
    }
  }

  // The rivals of a winner, or what the deadline cut short: every attempt
  // still live is cancelled and awaited, so none outlives the dial (one
  // that completed unseen is cancelled too, which does nothing).
  Task<void> drain() {
    draining_ = true;
    if (!winner_ && deadline_.expired()) schedule_.ended();
    for (std::size_t address = 0; address < shared_->attempts.size(); ++address) {
      if (shared_->attempts[address].running) attempts_.cancel(address);
    }
    for (;;) {
      collect();
      if (shared_->live == 0) co_return;
      co_await wakeAt(Clock::time_point::max());
    }
  }

  FallbackOutcome outcome() const {
    FallbackOutcome outcome;
    outcome.winner = winner_;
    if (!winner_) {
      outcome.reported = schedule_.reported().value_or(0);
      const auto& attempt = shared_->attempts[outcome.reported];
      outcome.timedOut = deadline_.expired() || attempt.byTime;
      outcome.ec = attempt.ec;
    }
    return outcome;
  }

 private:
  void launch(const std::vector<FallbackSchedule::Start>& starts) {
    for (const auto& s : starts) {
      auto& attempt = shared_->attempts[s.address];
      ++shared_->live;
      attempt.running = true;
      attempt.share = std::make_unique<asio::steady_timer>(deadline_.executor(), s.until);
      attempt.share->async_wait([&attempts = attempts_, shared = shared_, address = s.address](std::error_code ec) {
        // A share that ran out as its attempt completed may come after the
        // dial, when the attempts are gone.
        if (ec || !shared->attempts[address].running) return;
        shared->attempts[address].byTime = true;
        attempts.cancel(address);
      });
      attempts_.start(s.address, [shared = shared_, address = s.address](std::error_code ec) {
        shared->attempts[address].ec = ec;
        shared->finished.push_back(address);
        shared->wake.cancel();
      });
    }
  }

  // Takes the completions in; while the dial is on, a failure starts what
  // the schedule has next.
  void collect() {
    while (!shared_->finished.empty()) {
      const std::size_t address = shared_->finished.front();
      shared_->finished.pop_front();
      --shared_->live;
      auto& attempt = shared_->attempts[address];
      attempt.running = false;
      attempt.share->cancel();
      if (!attempt.ec && !winner_ && !deadline_.expired()) {
        winner_ = address;
      } else if (attempt.ec && !draining_) {
        // Past the deadline nothing new starts, and this failure counts as its timeout.
        if (deadline_.expired()) schedule_.ended();
        launch(schedule_.failed(address, Clock::now(), attempt.byTime));
      }
    }
  }

  // Until then, or until an attempt completes or the deadline comes.
  asio::awaitable<std::tuple<std::error_code>> wakeAt(Clock::time_point at) {
    shared_->wake.expires_at(at);
    return shared_->wake.async_wait(kAsTuple);
  }

  Deadline& deadline_;
  ConnectAttempts& attempts_;
  FallbackSchedule schedule_;
  std::shared_ptr<Shared> shared_;
  const Deadline::Hook hook_;
  std::optional<std::size_t> winner_;
  bool draining_ = false;
};

}  // namespace

Task<FallbackOutcome> connectWithFallback(const std::vector<bool>& isV6, Deadline& deadline, ConnectAttempts& attempts,
                                          FallbackTiming timing) {
  FallbackRun run(isV6, deadline, attempts, timing);
  co_await run.untilAnswered();
  co_await run.drain();
  co_return run.outcome();
}

}  // namespace qm
