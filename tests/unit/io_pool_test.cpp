// Tunnels spread over the cores: each accepted connection lands on the pool's
// next loop and is served by that loop's thread alone.
#include "main/io_pool.hpp"

#include <gtest/gtest.h>

#include <asio/execution/context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/query.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main/accept_loop.hpp"
#include "platform/base/task.hpp"
#include "support/run_task.hpp"

namespace qm::test {
namespace {

struct Served {
  const asio::execution_context* loop = nullptr;
  std::thread::id thread;
};

TEST(IoPoolTest, ConnectionsTakeTheLoopsInTurnAndEachIsServedByItsLoopsThread) {
  constexpr int kConnections = 4;
  IoPool loops(3);
  auto [listener, err] = Listener::listen(loops.first(), "127.0.0.1:0");
  ASSERT_FALSE(err) << err.message();

  std::mutex m;
  std::vector<Served> served(kConnections);
  int accepted = 0, echoed = 0;
  spawn(loops.first(), [&]() -> Task<void> {
    co_await acceptLoop(*listener, loops, [&](std::unique_ptr<TcpConn> conn) {
      const auto loop = conn->socket().get_executor();
      const int i = accepted++;
      spawn(loop, [&, i, conn = std::move(conn)]() -> Task<void> {
        const auto ex = co_await asio::this_coro::executor;
        std::uint8_t byte = 0;
        auto [n, rerr] = co_await conn->readSome(asio::buffer(&byte, 1));
        {
          std::lock_guard lock(m);
          served[i].loop = &asio::query(ex, asio::execution::context);
          served[i].thread = std::this_thread::get_id();
        }
        if (!rerr && n == 1 && !co_await conn->writeAll(asio::buffer(&byte, 1))) {
          std::lock_guard lock(m);
          ++echoed;
        }
      });
    });
  });
  loops.start();

  // The application's side, one connection after another, on a thread of its own.
  std::string replies;
  std::thread app([&, port = listener->port()] {
    asio::io_context io;
    for (int i = 0; i < kConnections; ++i) {
      asio::ip::tcp::socket s(io);
      s.connect({asio::ip::make_address("127.0.0.1"), port});
      const char byte = static_cast<char>('a' + i);
      asio::write(s, asio::buffer(&byte, 1));
      char back = 0;
      asio::read(s, asio::buffer(&back, 1));
      replies.push_back(back);
    }
  });
  const bool done = runUntil(loops.first(), [&] {
    std::lock_guard lock(m);
    return echoed == kConnections;
  });
  app.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(replies, "abcd");

  // first, second, third, first again; each loop's work on one thread only,
  // the first loop's on the thread that runs it (this one).
  EXPECT_EQ(served[0].loop, &loops.first());
  EXPECT_EQ(served[3].loop, &loops.first());
  EXPECT_NE(served[1].loop, served[2].loop);
  EXPECT_NE(served[1].loop, &loops.first());
  EXPECT_NE(served[2].loop, &loops.first());
  EXPECT_EQ(served[0].thread, std::this_thread::get_id());
  EXPECT_EQ(served[3].thread, std::this_thread::get_id());
  const std::set<std::thread::id> threads{served[0].thread, served[1].thread, served[2].thread};
  EXPECT_EQ(threads.size(), 3u);
  listener->close();
}

TEST(IoPoolTest, AnEmptyPoolStillHasTheCallersLoop) {
  IoPool loops(0);
  EXPECT_EQ(loops.size(), 1u);
  EXPECT_EQ(&loops.next(), &loops.first());
  EXPECT_EQ(&loops.next(), &loops.first());
}

}  // namespace
}  // namespace qm::test
