#pragma once

#include <functional>
#include <memory>

#include "main/io_pool.hpp"
#include "platform/net/listener.hpp"

namespace qm {

// Called for each accepted connection; must start its work as a task of its
// own on the connection's loop and return at once.
using ConnectionStarter = std::function<void(std::unique_ptr<TcpConn>)>;

// Accepts connections one after another, each onto the pool's next loop,
// until accepting fails; completes with that error.
Task<Error> acceptLoop(Listener& listener, IoPool& loops, const ConnectionStarter& start);

}  // namespace qm
