#include <asio/experimental/as_tuple.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>

#include "platform/os/signals.hpp"

namespace qm {

// asio's signal_set installs its handlers on construction and keeps at most
// one pending delivery per signal number, so delivery never blocks.
struct SignalQueue::Impl {
  explicit Impl(asio::io_context& io) : set(io, SIGINT, SIGTERM) {}
  asio::signal_set set;
};

SignalQueue::SignalQueue(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}

SignalQueue::~SignalQueue() = default;

asio::awaitable<int> SignalQueue::next() {
  auto [ec, number] = co_await impl_->set.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return 0;  // the queue is going away
  co_return number == SIGINT ? kSignalInterrupt : kSignalTerminate;
}

}  // namespace qm
