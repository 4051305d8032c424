#pragma once

#include <asio/ip/tcp.hpp>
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

namespace qm {

struct LookupAnswer {
  std::error_code ec;
  std::vector<asio::ip::tcp::endpoint> addresses;  // in the resolver's order
};

// Blocks until the system (or a test) has the addresses of host at port.
using Resolve = std::function<LookupAnswer(const std::string& host, const std::string& port)>;

// Name lookups that dials of one host and port share while they overlap, on
// whichever loops they run. Each lookup runs on a worker of its own, so none
// waits behind another; nothing is kept once its answer is out.
class SharedLookup {
 public:
  explicit SharedLookup(Resolve resolve);
  // Waits for the lookups it started to return (a test's resolver must not
  // outlive its test); the process's own is never destroyed.
  ~SharedLookup();
  SharedLookup(const SharedLookup&) = delete;
  SharedLookup& operator=(const SharedLookup&) = delete;

  // The system resolver's, shared by the whole process.
  static SharedLookup& system();

  // Joins the lookup of host and port in flight, or starts one, and
  // completes on the deadline's loop with its answer; nullopt when the
  // deadline came first, and the answer, when it comes, is dropped.
  Task<std::optional<LookupAnswer>> lookup(std::string host, std::string port, Deadline& deadline);

 private:
  struct Waiter {
    asio::any_io_executor ex;
    std::function<void(LookupAnswer)> handler;
    bool gone = false;  // touched on the waiter's loop only
  };
  using Key = std::pair<std::string, std::string>;
  // What the lookup jobs share with the object; they may outlive it.
  struct State {
    Resolve resolve;
    std::mutex mu;
    std::condition_variable idle;
    std::map<Key, std::vector<std::shared_ptr<Waiter>>> inFlight;
    std::size_t running = 0;  // lookups on a worker now
  };

  static void join(const std::shared_ptr<State>& state, const Key& key, std::shared_ptr<Waiter> waiter);
  static void leave(const std::shared_ptr<State>& state, const Key& key, const std::shared_ptr<Waiter>& waiter);

  std::shared_ptr<State> state_;
};

}  // namespace qm
