// The dial's fast fallback: which attempt starts when and for how long, which
// one wins, which failure is reported, and that nothing outlives the dial.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/net/connect_fallback.hpp"
#include "platform/net/fallback_schedule.hpp"
#include "support/run_task.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Clock = FallbackSchedule::Clock;
using std::chrono::milliseconds;

enum class Kind { Silent, Refuses, Connects };
struct Address {
  bool v6;
  Kind kind;
  milliseconds after{0};  // when it refuses or connects
};
constexpr Address silent6{true, Kind::Silent};
constexpr Address silent4{false, Kind::Silent};
Address refuses6(int ms) { return {true, Kind::Refuses, milliseconds(ms)}; }
Address refuses4(int ms) { return {false, Kind::Refuses, milliseconds(ms)}; }
Address connects6(int ms) { return {true, Kind::Connects, milliseconds(ms)}; }
Address connects4(int ms) { return {false, Kind::Connects, milliseconds(ms)}; }

struct Started {
  std::size_t address;
  long long at, until;  // ms from the dial's start
  bool operator==(const Started&) const = default;
};

struct Played {
  std::vector<Started> starts;
  std::optional<std::size_t> winner;
  long long endedAt = 0;
  std::optional<std::size_t> reported;
  bool reportedTimedOut = false;
  std::set<std::size_t> cancelled;  // still running when the dial ended
};

// Plays a dial through the schedule on a fake clock, each address answering
// (or not) as its kind says; an answer at the very moment its share ends counts.
Played simulate(const std::vector<Address>& addresses, milliseconds budget = 10s) {
  const Clock::time_point t0{};
  const auto ms = [&](Clock::time_point t) { return std::chrono::duration_cast<milliseconds>(t - t0).count(); };
  std::vector<bool> isV6;
  for (const auto& a : addresses) isV6.push_back(a.v6);
  FallbackSchedule schedule(isV6, t0 + budget);
  Played run;
  struct Attempt {
    Clock::time_point until;
    std::optional<Clock::time_point> answerAt;
  };
  std::map<std::size_t, Attempt> running;
  std::set<std::size_t> timedOut;
  Clock::time_point now = t0;
  const auto apply = [&](const std::vector<FallbackSchedule::Start>& starts) {
    for (const auto& s : starts) {
      run.starts.push_back({s.address, ms(now), ms(s.until)});
      const Address& a = addresses[s.address];
      std::optional<Clock::time_point> answer;
      if (a.kind != Kind::Silent) answer = now + a.after;
      running[s.address] = {s.until, answer};
    }
  };
  apply(schedule.begin(now));
  while (!schedule.exhausted()) {
    std::optional<std::size_t> next;
    Clock::time_point nextAt = t0 + budget;
    for (const auto& [address, attempt] : running) {
      const auto at = attempt.answerAt && *attempt.answerAt <= attempt.until ? *attempt.answerAt : attempt.until;
      if (at < nextAt) nextAt = at, next = address;
    }
    const auto wake = schedule.wakeAt();
    if (wake && *wake < nextAt) {
      now = *wake;
      apply(schedule.tick(now));
      continue;
    }
    now = nextAt;
    if (!next) {
      schedule.ended();
      for (const auto& [address, attempt] : running) run.cancelled.insert(address), timedOut.insert(address);
      break;
    }
    const Attempt attempt = running[*next];
    running.erase(*next);
    const bool answered = attempt.answerAt && *attempt.answerAt <= attempt.until;
    if (answered && addresses[*next].kind == Kind::Connects) {
      run.winner = next;
      for (const auto& [address, rest] : running) run.cancelled.insert(address);
      break;
    }
    if (!answered) timedOut.insert(*next);
    apply(schedule.failed(*next, now, !answered));
  }
  run.endedAt = ms(now);
  if (!run.winner) {
    run.reported = schedule.reported();
    run.reportedTimedOut = run.reported && timedOut.count(*run.reported) > 0;
  }
  return run;
}

TEST(FallbackSchedule, StartsSharesWinsAndReportsAsTheFamiliesAnswer) {
  struct Case {
    std::string name;
    std::vector<Address> addresses;
    std::vector<Started> starts;
    std::optional<std::size_t> winner;
    long long endedAt;
    std::set<std::size_t> cancelled;
    std::optional<std::size_t> reported = std::nullopt;
    bool reportedTimedOut = false;
    milliseconds budget = 10s;
  };
  const std::vector<Case> cases{
      {"a silent IPv6 first: IPv4 joins after 300 ms and wins",
       {silent6, connects4(10)},
       {{0, 0, 10000}, {1, 300, 10000}},
       1,
       310,
       {0}},
      {"IPv4 first, answering within the delay: IPv6 never starts",
       {connects4(50), connects6(1)},
       {{0, 0, 10000}},
       0,
       50,
       {}},
      {"the first family refused at once: the other starts at once",
       {refuses6(5), connects4(10)},
       {{0, 0, 10000}, {1, 5, 10000}},
       1,
       15,
       {}},
      {"a slow first family still wins over a silent other family",
       {connects6(400), silent4},
       {{0, 0, 10000}, {1, 300, 10000}},
       0,
       400,
       {1}},
      {"the first family's next address runs beside the other family",
       {refuses6(500), connects6(10), silent4},
       {{0, 0, 5000}, {2, 300, 10000}, {1, 500, 10000}},
       1,
       510,
       {2}},
      {"two IPv4, the first silent: half the budget each",
       {silent4, connects4(10)},
       {{0, 0, 5000}, {1, 5000, 10000}},
       1,
       5010,
       {}},
      {"a slow address loses its share to the next one",
       {connects4(6000), connects4(10)},
       {{0, 0, 5000}, {1, 5000, 10000}},
       1,
       5010,
       {}},
      {"shares never go below 2 s unless less is left",
       {silent4, silent4, silent4, silent4, silent4, silent4},
       {{0, 0, 2000}, {1, 2000, 4000}, {2, 4000, 6000}, {3, 6000, 8000}, {4, 8000, 10000}},
       std::nullopt,
       10000,
       {4},
       0,
       true},
      {"every attempt refused: the first family's first error",
       {refuses6(10), refuses4(5), refuses6(20)},
       {{0, 0, 5000}, {2, 10, 10000}, {1, 30, 10000}},
       std::nullopt,
       35,
       {},
       0,
       false},
      {"everything silent: the budget ends both families, the first one named",
       {silent6, silent4},
       {{0, 0, 10000}, {1, 300, 10000}},
       std::nullopt,
       10000,
       {0, 1},
       0,
       true},
      {"the budget ends during an attempt after a refusal: that attempt is named",
       {refuses4(10), silent4},
       {{0, 0, 5000}, {1, 10, 10000}},
       std::nullopt,
       10000,
       {1},
       1,
       true},
      {"the other family's refusal does not end the dial",
       {silent6, refuses4(10)},
       {{0, 0, 10000}, {1, 300, 10000}},
       std::nullopt,
       10000,
       {0},
       0,
       true},
      {"a budget shorter than the delay: the other family never starts",
       {silent6, connects4(1)},
       {{0, 0, 200}},
       std::nullopt,
       200,
       {0},
       0,
       true,
       200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Played run = simulate(c.addresses, c.budget);
    EXPECT_EQ(run.starts, c.starts);
    EXPECT_EQ(run.winner, c.winner);
    EXPECT_EQ(run.endedAt, c.endedAt);
    EXPECT_EQ(run.cancelled, c.cancelled);
    EXPECT_EQ(run.reported, c.reported);
    EXPECT_EQ(run.reportedTimedOut, c.reportedTimedOut);
  }
}

// Attempts that answer as told, on the loop, and count what is still
// running: a dial that returned with one running left it behind.
class FakeAttempts final : public ConnectAttempts {
 public:
  enum class Answer { Hang, Refuse, Connect };
  FakeAttempts(asio::io_context& io, std::vector<Answer> answers) : io_(io), answers_(std::move(answers)) {}

  void start(std::size_t address, std::function<void(std::error_code)> done) override {
    started.push_back(address);
    done_[address] = std::move(done);
    switch (answers_[address]) {
      case Answer::Hang: break;
      case Answer::Refuse: finish(address, std::make_error_code(std::errc::connection_refused)); break;
      case Answer::Connect: finish(address, {}); break;
    }
  }
  void cancel(std::size_t address) override {
    cancelled.insert(address);
    finish(address, asio::error::operation_aborted);
  }
  std::size_t live() const { return done_.size(); }

  std::vector<std::size_t> started;
  std::set<std::size_t> cancelled;

 private:
  void finish(std::size_t address, std::error_code ec) {
    asio::post(io_, [this, address, ec] {
      auto it = done_.find(address);
      if (it == done_.end()) return;
      auto done = std::move(it->second);
      done_.erase(it);
      done(ec);
    });
  }

  asio::io_context& io_;
  std::vector<Answer> answers_;
  std::map<std::size_t, std::function<void(std::error_code)>> done_;
};

TEST(ConnectWithFallback, CancelsAndAwaitsEveryRivalBeforeItCompletes) {
  using A = FakeAttempts::Answer;
  struct Case {
    std::string name;
    std::vector<bool> isV6;
    std::vector<A> answers;
    milliseconds delay, budget;
    std::vector<std::size_t> started;
    std::optional<std::size_t> winner;
    std::set<std::size_t> cancelled;
    std::size_t reported = 0;
    bool timedOut = false;
    std::error_code ec = {};
  };
  const std::vector<Case> cases{
      {"the other family wins over a hanging first", {true, false}, {A::Hang, A::Connect}, 1ms, 10s, {0, 1}, 1, {0}},
      {"a winner within the delay: the other family never starts",
       {true, true, false},
       {A::Connect, A::Hang, A::Hang},
       10s,
       10s,
       {0},
       0,
       {}},
      // The other has completed: there is nothing of it to cancel, and
      // its socket closes with the attempts.
      {"two winners at once: the first taken, the other let go",
       {true, false},
       {A::Connect, A::Connect},
       0ms,
       10s,
       {0, 1},
       0,
       {}},
      {"every attempt refused",
       {false, true},
       {A::Refuse, A::Refuse},
       1ms,
       10s,
       {0, 1},
       std::nullopt,
       {},
       0,
       false,
       std::make_error_code(std::errc::connection_refused)},
      {"the budget ends both families",
       {true, false},
       {A::Hang, A::Hang},
       1ms,
       400ms,
       {0, 1},
       std::nullopt,
       {0, 1},
       0,
       true,
       asio::error::operation_aborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeAttempts attempts(io, c.answers);
    Deadline deadline(io.get_executor(), Clock::now() + c.budget);
    const FallbackOutcome outcome = runTask(io, [&]() -> Task<FallbackOutcome> {
      auto outcome = co_await connectWithFallback(c.isV6, deadline, attempts, {.fallbackDelay = c.delay});
      // Nothing is left running once the dial has its answer.
      EXPECT_EQ(attempts.live(), 0u);
      co_return outcome;
    }());
    EXPECT_EQ(outcome.winner, c.winner);
    EXPECT_EQ(attempts.started, c.started);
    EXPECT_EQ(attempts.cancelled, c.cancelled);
    if (!c.winner) {
      EXPECT_EQ(outcome.reported, c.reported);
      EXPECT_EQ(outcome.timedOut, c.timedOut);
      EXPECT_EQ(outcome.ec, c.ec);
    }
  }
}

}  // namespace
}  // namespace qm::test
