#pragma once

// Windows only: whether the console goes when the process goes, with the
// system call behind a seam so tests can give any answer.

namespace qm::win {

// GetConsoleProcessList's shape: the processes attached to the console.
using ConsoleProcessList = unsigned long(__stdcall*)(unsigned long* ids, unsigned long count);

// True when list says this process is the console's only one (0, a failure,
// means there is no console).
bool consoleClosesWithProcess(ConsoleProcessList list);

}  // namespace qm::win
