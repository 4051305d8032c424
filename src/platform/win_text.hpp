#pragma once

// Windows only: text conversions at the system's UTF-16 boundary, and the
// system's own words for an error code.

#include <string>
#include <string_view>

namespace qm::win {

// Invalid UTF-8 sequences become U+FFFD.
std::wstring toWide(std::string_view utf8);

std::string toUtf8(std::wstring_view wide);

// FormatMessage's text for a Win32, Winsock, SSPI or certificate error code,
// in UTF-8 and without the trailing line break the system appends. When the
// system has no text (wine lacks most of them), the code's symbolic name and
// value for the codes this program meets, else "error <value>".
std::string systemMessage(unsigned long code);

}  // namespace qm::win
