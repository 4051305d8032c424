#pragma once

// Windows only: text conversions at the system's UTF-16 boundary.

#include <string>
#include <string_view>

namespace qm::win {

// Invalid UTF-8 sequences become U+FFFD.
std::wstring toWide(std::string_view utf8);

std::string toUtf8(std::wstring_view wide);

}  // namespace qm::win
