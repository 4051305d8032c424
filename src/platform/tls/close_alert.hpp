#pragma once

#include <chrono>

namespace qm {

// How long our close alert may take to leave before the transport is released
// anyway; the same for both TLS libraries.
inline constexpr std::chrono::seconds kCloseAlertBound{5};

}  // namespace qm
