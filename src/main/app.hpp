#pragma once

#include <string_view>

namespace qm {

// The whole client: options, listener, banner, shutdown watcher, accept loop,
// tunnels to relayEndpoint (a wss URL without query, shown in the banner).
// Ends the process; never returns.
[[noreturn]] void runClient(int argc, char** argv, std::string_view relayEndpoint);

}  // namespace qm
