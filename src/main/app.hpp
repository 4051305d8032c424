#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The whole client: options, listener, banner, shutdown watcher, accept loop,
// tunnels to relayEndpoint (a wss URL without query, shown in the banner).
// args is the command line as UTF-8, the program first. Ends the process;
// never returns.
[[noreturn]] void runClient(std::vector<std::string> args, std::string_view relayEndpoint);

}  // namespace qm
