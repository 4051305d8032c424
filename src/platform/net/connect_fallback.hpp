#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/base/deadline.hpp"
#include "platform/net/fallback_schedule.hpp"

namespace qm {

// The connect attempts of one dial, one per address, as the fallback starts
// and cancels them.
class ConnectAttempts {
 public:
  virtual ~ConnectAttempts() = default;
  // Starts connecting to address; done runs once, later, on the dial's loop,
  // with the outcome (also after cancel()).
  virtual void start(std::size_t address, std::function<void(std::error_code)> done) = 0;
  // Cuts the attempt at address short; its done still comes.
  virtual void cancel(std::size_t address) = 0;
};

struct FallbackOutcome {
  std::optional<std::size_t> winner;  // the address connected, if any
  // Otherwise the failure to report: its address, whether its time ran out,
  // and the error it met.
  std::size_t reported = 0;
  bool timedOut = false;
  std::error_code ec;
};

// Runs the attempts as the fallback schedules them, under the deadline, on
// its loop. Completes once an attempt connects or every one has failed or the
// deadline has come, and only after every other attempt started has been
// cancelled and has completed.
Task<FallbackOutcome> connectWithFallback(const std::vector<bool>& isV6, Deadline& deadline, ConnectAttempts& attempts,
                                          FallbackTiming timing = {});

}  // namespace qm
