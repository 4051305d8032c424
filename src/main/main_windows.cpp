#include <windows.h>

#include <string>
#include <vector>

#include "main/app.hpp"
#include "platform/os/wide_text_windows.hpp"

// The command line as the system holds it, in UTF-16: main() would get it in
// the ANSI code page with best-fit mapping, which turns characters it lacks
// into others ("令牌" into "??", a full-width "＃" into "#").
// QUILLMESH_RELAY_URL: the relay endpoint of this build.
int wmain(int argc, wchar_t** argv) {
  // Before anything loads a DLL that is not a KnownDLL (they are delay-loaded):
  // from System32 only, never from the folder the exe was downloaded to.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(qm::win::toUtf8(argv[i]));
  qm::runClient(std::move(args), QUILLMESH_RELAY_URL);
}
