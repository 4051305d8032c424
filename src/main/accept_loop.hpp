#pragma once

#include <functional>
#include <memory>

#include "platform/net.hpp"

namespace qm {

// Called for each accepted connection; must start its work as a task of its own and return at once.
using ConnectionStarter = std::function<void(std::unique_ptr<TcpConn>)>;

// Accepts connections one after another until accepting fails; completes with that error.
Task<Error> acceptLoop(Listener& listener, const ConnectionStarter& start);

}  // namespace qm
