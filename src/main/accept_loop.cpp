#include "main/accept_loop.hpp"

namespace qm {

Task<Error> acceptLoop(Listener& listener, IoPool& loops, const ConnectionStarter& start) {
  for (;;) {
    auto [conn, err] = co_await listener.accept(loops.next());
    if (err) co_return err;
    start(std::move(conn));
  }
}

}  // namespace qm
