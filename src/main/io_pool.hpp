#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace qm {

// One event loop per core. A tunnel is placed on one loop for its whole life,
// so its bytes never cross threads and need no lock; tunnels at once spread
// over the cores. The first loop is run by the caller, the others by threads
// of their own from start() on.
class IoPool {
 public:
  explicit IoPool(unsigned size);
  ~IoPool();  // stops the loops and joins their threads
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  asio::io_context& first() { return *loops_.front(); }
  // The loops in turn, the first included.
  asio::io_context& next();
  std::size_t size() const { return loops_.size(); }

  // Runs every loop but the first on a thread of its own until the pool ends.
  void start();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

}  // namespace qm
