#pragma once

// Windows only: the system's own words for an error code.

#include <string>

namespace qm::win {

// FormatMessage's text for a Win32, Winsock, SSPI or certificate error code,
// in UTF-8 and without the trailing line break the system appends. When the
// system has no text (wine lacks most of them), the code's symbolic name and
// value for the codes this program meets, else "error <value>".
std::string systemMessage(unsigned long code);

}  // namespace qm::win
