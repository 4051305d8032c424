#pragma once

#include <string_view>

namespace qm {

enum class StdStream { Out, Err };

// Writes UTF-8 text to standard output or standard error in one system write.
// A console gets the text as wide characters so every script shows, whatever
// the code page; a file or pipe gets the UTF-8 bytes unchanged.
void consoleWrite(StdStream stream, std::string_view utf8);

// Ends the process at once with the given status, running no clean-up.
[[noreturn]] void exitProcess(int status);

// Whether the console the process writes to closes when the process ends:
// the process is its console's only one, as when started from Explorer. False
// without a console, and wherever a shell or terminal keeps it.
bool consoleClosesWithProcess();

// Waits until Enter is pressed on the console, or the console is gone.
void waitForEnter();

}  // namespace qm
