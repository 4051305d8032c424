#pragma once

#include <asio/io_context.hpp>

#include "platform/net/listener.hpp"

namespace qm {

// Subscribes to interrupt and terminate and starts the watcher task: on the
// first signal it logs the shutdown line, closes the listener and ends the
// process with status 0, running no clean-up anywhere.
void startShutdownWatcher(asio::io_context& io, Listener& listener);

}  // namespace qm
