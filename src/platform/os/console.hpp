#pragma once

#include <string_view>

namespace qm {

enum class StdStream { Out, Err };

// What became of a consoleWrite.
enum class WriteOutcome {
  Done,    // written whole, or the stream failed for good
  NoRoom,  // nothing written: the stream had no room, and a little wait brought none
};

// Writes UTF-8 text to standard output or standard error in one system write.
// A console gets the text as wide characters so every script shows, whatever
// the code page; a file or pipe gets the UTF-8 bytes unchanged.
//
// A pipe on Linux is never written to when it has no room for the text: after
// a short wait for room the call returns NoRoom with nothing written, so the
// caller may offer more urgent text first. Text that is not urgent also stops
// short of the room a pipe keeps for urgent text, so that urgent text goes out
// at once however slowly the pipe is read. Text of more than one pipe page
// may go out in parts, and its first part commits the call to the rest. Every
// other stream (a terminal or file on Linux, anything on Windows) is written
// with a plain blocking write, which lasts as long as the stream wants.
WriteOutcome consoleWrite(StdStream stream, std::string_view utf8, bool urgent = false);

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
