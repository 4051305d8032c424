#pragma once

#include "platform/error.hpp"

namespace qm {

// True exactly for the record of a socket operation whose listener or
// connection had already been closed; a record wrapped in another error is not one.
bool isClosedError(const Error& err);

// The whole client: options, listener, banner, shutdown watcher, accept loop.
// Ends the process; never returns.
[[noreturn]] void runClient(int argc, char** argv);

}  // namespace qm
