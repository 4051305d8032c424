#pragma once

// Windows only: the console control handler behind SignalQueue, declared here
// so tests can drive it with events that wine cannot generate.

namespace qm::win {

// Ctrl+C and Ctrl+Break become an interrupt and return TRUE (handled). Closing
// the console, logging off and shutting down become a terminate and never
// return, so the system waits while the shutdown watcher logs and exits with
// status 0. Other events, and any event while no SignalQueue exists, return
// FALSE: the system's default action applies.
int __stdcall onConsoleEvent(unsigned long event);

}  // namespace qm::win
