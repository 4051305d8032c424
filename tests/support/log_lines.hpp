#pragma once

#include <string>
#include <vector>

namespace qm::test {

// Splits captured standard error into log messages: each line must carry the
// 20-character time stamp prefix "YYYY/MM/DD HH:MM:SS "; a line that does not
// is returned whole, prefixed by "!! ", so comparisons show it.
std::vector<std::string> logMessages(const std::string& captured);

// How many log messages contain text.
int countMessages(const std::string& captured, const std::string& text);

}  // namespace qm::test
