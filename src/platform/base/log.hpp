#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace qm {

// "YYYY/MM/DD HH:MM:SS " + msg, with a line feed appended unless msg ends in one.
std::string formatLogLine(const std::tm& localTime, std::string_view msg);

// Writes one line to standard error, stamped with the local time, in one write
// under the process-wide lock so lines of concurrent tasks never mix.
void logLine(std::string_view msg);

// Writes the line and ends the process with status 1, running no clean-up.
[[noreturn]] void logFatal(std::string_view msg);

}  // namespace qm
