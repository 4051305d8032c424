#include "platform/net/fallback_schedule.hpp"

#include <algorithm>

namespace qm {

FallbackSchedule::FallbackSchedule(const std::vector<bool>& isV6, Clock::time_point end, FallbackTiming timing)
    : end_(end), timing_(timing), states_(isV6.size(), State::Waiting) {
  for (std::size_t i = 0; i < isV6.size(); ++i) {
    (isV6[i] == isV6.front() ? first_ : other_).addresses.push_back(i);
  }
}

std::optional<FallbackSchedule::Start> FallbackSchedule::startNext(Family& family, Clock::time_point now) {
  if (ended_ || family.next == family.addresses.size()) return std::nullopt;
  const std::size_t address = family.addresses[family.next];
  const auto left = std::max(end_ - now, Clock::duration::zero());
  const auto addressesLeft = static_cast<Clock::duration::rep>(family.addresses.size() - family.next);
  ++family.next;
  auto share = left / addressesLeft;
  // A share too short to connect over a slow path is worth nothing.
  if (share < timing_.minShare) share = std::min<Clock::duration>(timing_.minShare, left);
  states_[address] = State::Running;
  return Start{address, now + share};
}

bool FallbackSchedule::familyDone(const Family& family) const {
  return family.next == family.addresses.size() &&
         std::none_of(family.addresses.begin(), family.addresses.end(),
                      [this](std::size_t a) { return states_[a] == State::Running; });
}

std::vector<FallbackSchedule::Start> FallbackSchedule::startOtherIfDue(Clock::time_point now, bool firstDone) {
  std::vector<Start> starts;
  if (other_.next != 0 || !otherAt_) return starts;
  if (!firstDone && now < *otherAt_) return starts;
  otherAt_.reset();
  if (auto start = startNext(other_, now)) starts.push_back(*start);
  return starts;
}

std::vector<FallbackSchedule::Start> FallbackSchedule::begin(Clock::time_point now) {
  if (!other_.addresses.empty()) otherAt_ = now + timing_.fallbackDelay;
  std::vector<Start> starts;
  if (auto start = startNext(first_, now)) starts.push_back(*start);
  return starts;
}

std::vector<FallbackSchedule::Start> FallbackSchedule::failed(std::size_t address, Clock::time_point now,
                                                              bool timedOut) {
  if (states_[address] != State::Running) return {};
  states_[address] = timedOut ? State::TimedOut : State::Failed;
  const bool inFirst = std::find(first_.addresses.begin(), first_.addresses.end(), address) != first_.addresses.end();
  std::vector<Start> starts;
  if (auto start = startNext(inFirst ? first_ : other_, now)) starts.push_back(*start);
  for (const Start& s : startOtherIfDue(now, familyDone(first_))) starts.push_back(s);
  return starts;
}

std::vector<FallbackSchedule::Start> FallbackSchedule::tick(Clock::time_point now) {
  return startOtherIfDue(now, familyDone(first_));
}

void FallbackSchedule::ended() {
  ended_ = true;
  otherAt_.reset();
  for (State& state : states_) {
    if (state == State::Running) state = State::TimedOut;
  }
}

std::optional<FallbackSchedule::Clock::time_point> FallbackSchedule::wakeAt() const { return otherAt_; }

std::vector<std::size_t> FallbackSchedule::running() const {
  std::vector<std::size_t> addresses;
  for (std::size_t i = 0; i < states_.size(); ++i) {
    if (states_[i] == State::Running) addresses.push_back(i);
  }
  return addresses;
}

bool FallbackSchedule::exhausted() const { return familyDone(first_) && familyDone(other_); }

std::optional<std::size_t> FallbackSchedule::reported() const {
  const auto firstWhere = [this](auto pred) -> std::optional<std::size_t> {
    for (const Family* family : {&first_, &other_}) {
      for (std::size_t a : family->addresses) {
        if (pred(states_[a])) return a;
      }
    }
    return std::nullopt;
  };
  if (ended_) {
    if (auto a = firstWhere([](State s) { return s == State::TimedOut; })) return a;
  }
  return firstWhere([](State s) { return s == State::Failed || s == State::TimedOut; });
}

}  // namespace qm
