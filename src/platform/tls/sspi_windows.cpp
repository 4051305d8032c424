#include "platform/tls/sspi_windows.hpp"

#include <atomic>

#include "platform/tls/schannel_policy_windows.hpp"

namespace qm::win {

namespace {

std::atomic<const SecurityFunctionTableW*> scriptedTable{nullptr};
std::atomic<unsigned long> scriptedProtocols{0};
std::atomic<unsigned long> generation{0};

// Loaded by hand, so that no secur32.dll planted beside the exe is ever
// taken for the system's: it is not a KnownDLL.
const SecurityFunctionTableW* systemTable() {
  static const SecurityFunctionTableW* const kTable = []() -> const SecurityFunctionTableW* {
    const HMODULE dll = LoadLibraryExW(L"secur32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) return nullptr;
    auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(
        reinterpret_cast<void*>(GetProcAddress(dll, SECURITY_ENTRYPOINT_ANSIW)));
    return init != nullptr ? init() : nullptr;
  }();
  return kTable;
}

}  // namespace

Sspi sspi() {
  if (const SecurityFunctionTableW* table = scriptedTable.load())
    return Sspi{table, scriptedProtocols.load(), generation.load()};
  return Sspi{systemTable(), offeredProtocols(windowsBuild()), generation.load()};
}

void setScriptedSspi(const SecurityFunctionTableW* table, unsigned long protocols) {
  scriptedProtocols.store(protocols);
  scriptedTable.store(table);
  generation.fetch_add(1);
}

}  // namespace qm::win
