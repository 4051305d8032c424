#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What the tests of the built client as a process share: the client binary of
// their build (the one whose relay endpoint is localhost), the fixed relay port
// that endpoint names, and a unit.
namespace qm::test {

#ifdef QM_CLIENT
inline const std::string kClient = QM_CLIENT;
#endif
inline constexpr std::uint16_t kRelayPort = QM_E2E_RELAY_PORT;
inline constexpr std::size_t kMiB = 1 << 20;

}  // namespace qm::test
