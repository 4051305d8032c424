#include <windows.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

#include "platform/os/console_events_windows.hpp"
#include "platform/os/signals.hpp"

namespace qm {

namespace {

using SignalChannel = asio::experimental::channel<void(std::error_code, int)>;

// The handler runs on a thread the system creates for each event, so it only
// ever reaches the queue by posting to the queue's own io_context.
struct Subscription {
  std::mutex mutex;
  std::optional<asio::io_context::executor_type> executor;
  std::weak_ptr<SignalChannel> channel;
};

Subscription& subscription() {
  static Subscription s;
  return s;
}

int signalForConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: return kSignalInterrupt;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: return kSignalTerminate;
    default: return 0;
  }
}

bool deliver(int sig) {
  Subscription& s = subscription();
  std::lock_guard lock(s.mutex);
  if (!s.executor || s.channel.expired()) return false;
  // Capacity 1: a signal that finds the slot full is dropped, never waited for.
  asio::post(*s.executor, [weak = s.channel, sig] {
    if (auto channel = weak.lock()) channel->try_send(std::error_code(), sig);
  });
  return true;
}

}  // namespace

namespace win {

int __stdcall onConsoleEvent(unsigned long event) {
  const int sig = signalForConsoleEvent(event);
  if (sig == 0 || !deliver(sig)) return FALSE;
  if (sig == kSignalTerminate) {
    // Returning would let the system end the process at once; the watcher
    // ends it first, with status 0.
    for (;;) Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace win

struct SignalQueue::Impl {
  std::shared_ptr<SignalChannel> channel;
};

SignalQueue::SignalQueue(asio::io_context& io) : impl_(std::make_unique<Impl>()) {
  impl_->channel = std::make_shared<SignalChannel>(io, 1);
  {
    Subscription& s = subscription();
    std::lock_guard lock(s.mutex);
    s.executor = io.get_executor();
    s.channel = impl_->channel;
  }
  // A process started in a new process group ignores Ctrl+C until it says
  // otherwise; from now on the handler decides.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(win::onConsoleEvent, TRUE);
}

SignalQueue::~SignalQueue() {
  SetConsoleCtrlHandler(win::onConsoleEvent, FALSE);
  {
    Subscription& s = subscription();
    std::lock_guard lock(s.mutex);
    if (s.channel.lock() == impl_->channel) {
      s.executor.reset();
      s.channel.reset();
    }
  }
  impl_->channel->cancel();  // a pending next() completes (with 0)
}

asio::awaitable<int> SignalQueue::next() {
  const auto channel = impl_->channel;
  auto [ec, sig] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec ? 0 : sig;
}

}  // namespace qm
