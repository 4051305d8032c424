#include "main/accept_loop.hpp"

namespace qm {

Task<Error> acceptLoop(Listener& listener, const ConnectionStarter& start) {
  for (;;) {
    auto [conn, err] = co_await listener.accept();
    if (err) co_return err;
    start(std::move(conn));
  }
}

}  // namespace qm
