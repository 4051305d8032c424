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

// Whether an early end should wait for Enter, so the text is not lost with
// the window: the console closes with the process (its only one, as when
// started from Explorer), it has a window someone sees, and standard input is
// that console. False without a console, without a window (CREATE_NO_WINDOW,
// as service wrappers start programs), with input redirected, and wherever a
// shell or terminal keeps the console.
bool shouldWaitForEnter();

// Waits until Enter is pressed on the console, or the console is gone.
void waitForEnter();

}  // namespace qm
