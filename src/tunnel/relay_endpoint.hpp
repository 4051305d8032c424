#pragma once

#include <string_view>

namespace qm {

// The relay service's wss endpoint, a constant of each client build.
extern const std::string_view kRelayEndpoint;

}  // namespace qm
