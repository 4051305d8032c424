#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/base/deadline.hpp"
#include "platform/base/off_loop.hpp"

namespace qm {

struct LookupAnswer {
  std::error_code ec;
  std::vector<asio::ip::tcp::endpoint> addresses;  // in the resolver's order
};

// Blocks until the system (or a test) has the addresses of host at port.
using Resolve = std::function<LookupAnswer(const std::string& host, const std::string& port)>;
// Where a lookup's age is read from; a test's own stands still until moved.
using LookupClock = std::function<TimePoint()>;

// Name lookups that dials of one host and port share while they start close
// together, on whichever loops they run. Each lookup runs on a worker of its
// own, so none waits behind another; nothing is kept once its answer is out.
class SharedLookup {
 public:
  // A burst of dials starts within milliseconds; a lookup older than this has
  // most likely lost a question and waits for the resolver's retry, seconds
  // away, which a fresh lookup need not.
  static constexpr std::chrono::milliseconds kJoinWindow{500};

  explicit SharedLookup(Resolve resolve, LookupClock clock = std::chrono::steady_clock::now);
  // Waits for the lookups it started to return (a test's resolver must not
  // outlive its test); the process's own is never destroyed.
  ~SharedLookup();
  SharedLookup(const SharedLookup&) = delete;
  SharedLookup& operator=(const SharedLookup&) = delete;

  // The system resolver's, shared by the whole process.
  static SharedLookup& system();

  // Joins the lookup of host and port that started less than kJoinWindow
  // ago, or starts one, and completes on the deadline's loop with its
  // answer; nullopt when the deadline came first, and the answer, when it
  // comes, is dropped. An older lookup in flight still answers those that
  // joined it.
  Task<std::optional<LookupAnswer>> lookup(std::string host, std::string port, Deadline& deadline);

 private:
  using Waiter = OffLoopWaiterPtr<LookupAnswer>;
  // One lookup in flight and the dials waiting for it.
  struct Flight {
    TimePoint started;
    std::vector<Waiter> waiters;
  };
  using Key = std::pair<std::string, std::string>;
  // What the lookup jobs share with the object; they may outlive it.
  struct State {
    Resolve resolve;
    LookupClock clock;
    std::mutex mu;
    std::condition_variable idle;
    // The newest lookup of each host and port, while in flight: the only
    // one a dial may join.
    std::map<Key, std::shared_ptr<Flight>> newest;
    std::size_t running = 0;  // lookups on a worker now
  };

  static std::shared_ptr<Flight> join(const std::shared_ptr<State>& state, const Key& key, const Waiter& waiter);
  static void forget(const std::shared_ptr<State>& state, Flight& flight, const Waiter& waiter);

  std::shared_ptr<State> state_;
};

}  // namespace qm
