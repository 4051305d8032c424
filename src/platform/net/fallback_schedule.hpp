#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace qm {

struct FallbackTiming {
  // How long the first family has to itself before the other one joins in.
  std::chrono::milliseconds fallbackDelay{300};
  // The least time an address gets unless less than that is left.
  std::chrono::milliseconds minShare{2'000};
};

// When a dial with fast fallback starts each connect attempt and how long
// each may take; no I/O, time is given by the caller. The addresses split
// into the first address's family and the other family, each in the
// resolver's order. The first family starts at once, the other after the
// fallback delay or as soon as the first family's attempts have all failed.
// Within a family the addresses are tried one after another, each with a
// share of the time left (time left / addresses left in that family).
class FallbackSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  struct Start {
    std::size_t address;
    Clock::time_point until;  // when this attempt is given up
  };

  // isV6: for each address in the resolver's order, whether it is IPv6.
  // end: when the whole dial is given up.
  FallbackSchedule(const std::vector<bool>& isV6, Clock::time_point end, FallbackTiming timing = {});

  // The attempts to start now; begin() once, then after every event.
  std::vector<Start> begin(Clock::time_point now);
  // The attempt at address failed; timedOut when its time ran out.
  std::vector<Start> failed(std::size_t address, Clock::time_point now, bool timedOut);
  // The attempts whose time has come (the other family after the delay).
  std::vector<Start> tick(Clock::time_point now);
  // The dial's time ran out: every attempt still running ends by time.
  void ended();

  // When tick() has something to start, if ever.
  std::optional<Clock::time_point> wakeAt() const;
  // The attempts started that have not failed.
  std::vector<std::size_t> running() const;
  // Every address was tried and every attempt failed.
  bool exhausted() const;
  // The address whose failure the dial reports: once the time ran out, the
  // first (first family first) whose attempt ended by time; otherwise the
  // first family's first failure.
  std::optional<std::size_t> reported() const;

 private:
  enum class State { Waiting, Running, Failed, TimedOut };
  struct Family {
    std::vector<std::size_t> addresses;
    std::size_t next = 0;  // the first not started
  };

  std::optional<Start> startNext(Family& family, Clock::time_point now);
  std::vector<Start> startOtherIfDue(Clock::time_point now, bool firstDone);
  bool familyDone(const Family& family) const;

  Clock::time_point end_;
  FallbackTiming timing_;
  Family first_, other_;
  std::vector<State> states_;
  std::optional<Clock::time_point> otherAt_;
  bool ended_ = false;
};

}  // namespace qm
