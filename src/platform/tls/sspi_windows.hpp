#pragma once

// Windows only: the Schannel stream reaches SSPI through one table of
// functions, so that a test can put a scripted one in its place.

// The Windows headers depend on their order.
// clang-format off
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
#include <security.h>
// clang-format on

namespace qm::win {

struct Sspi {
  const SecurityFunctionTableW* table = nullptr;  // null: secur32 could not be loaded
  unsigned long protocols = 0;                    // SP_PROT_* bits to offer
  unsigned long generation = 0;                   // changes with each table a test puts in
};

// What a new handshake uses: the table secur32 gives (InitSecurityInterfaceW),
// loaded from System32 alone, with offeredProtocols() of this Windows; or the
// scripted table a test put in. A stream keeps the table it started with.
Sspi sspi();

// For tests: the table later handshakes use, offered these protocols whatever
// the build; a null table puts the system's back.
void setScriptedSspi(const SecurityFunctionTableW* table, unsigned long protocols);

}  // namespace qm::win
