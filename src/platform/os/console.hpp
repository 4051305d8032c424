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

}  // namespace qm
