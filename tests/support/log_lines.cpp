#include "support/log_lines.hpp"

#include <regex>

namespace qm::test {

std::vector<std::string> logMessages(const std::string& captured) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < captured.size()) {
    auto end = captured.find('\n', start);
    if (end == std::string::npos) end = captured.size();
    const std::string line = captured.substr(start, end - start);
    out.push_back(std::regex_search(line, kStamp) ? line.substr(20) : "!! " + line);
    start = end + 1;
  }
  return out;
}

int countMessages(const std::string& captured, const std::string& text) {
  int n = 0;
  for (const auto& m : logMessages(captured)) {
    if (m.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace qm::test
