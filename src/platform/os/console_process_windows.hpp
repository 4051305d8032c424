#pragma once

// Windows only: what the console says about who could press Enter, with the
// system calls behind a seam so tests can give any answer.

namespace qm::win {

// GetConsoleProcessList's shape: the processes attached to the console.
using ConsoleProcessList = unsigned long(__stdcall*)(unsigned long* ids, unsigned long count);

struct ConsoleQueries {
  ConsoleProcessList processList;
  void* (*window)();         // GetConsoleWindow
  bool (*inputIsConsole)();  // whether standard input is a console handle
};

// True when the queries say this process is its console's only one (0, a
// failure, means there is no console), the console has a window, and
// standard input is the console.
bool shouldWaitForEnter(const ConsoleQueries& queries);

}  // namespace qm::win
