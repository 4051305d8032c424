#include "main/io_pool.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>

namespace qm {

IoPool::IoPool(unsigned size) {
  const unsigned n = std::max(size, 1u);
  for (unsigned i = 0; i < n; ++i) {
    // Each loop is run by exactly one thread.
    loops_.push_back(std::make_unique<asio::io_context>(1));
    // A timer makes the loop's reactor now rather than with its first
    // socket, so all the descriptors the loops need are open from the start.
    asio::steady_timer made(*loops_.back());
    if (i > 0) guards_.emplace_back(loops_.back()->get_executor());
  }
}

IoPool::~IoPool() {
  guards_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) t.join();
}

asio::io_context& IoPool::next() {
  asio::io_context& loop = *loops_[next_];
  next_ = (next_ + 1) % loops_.size();
  return loop;
}

void IoPool::start() {
  for (std::size_t i = threads_.size() + 1; i < loops_.size(); ++i) {
    threads_.emplace_back([&loop = *loops_[i]] { loop.run(); });
  }
}

}  // namespace qm
