#pragma once

#include <memory>
#include <string>
#include <vector>

#include "e2e/test_client.hpp"
#include "support/child_process.hpp"

namespace qm::test {

// The Windows client exe, run by wine64 in this test process's own clone of
// the prepared prefix, whose wine server runs in this process's network
// namespace. The clone is made at the first start, so a test process that
// runs only the Linux client never pays for it.
const TestClient& wineClient();

// A Windows program (the client's exe, or a copy of it elsewhere) under
// wine64, in the prefix clone.
std::unique_ptr<ChildProcess> startWineProgram(const std::string& exe, const std::vector<std::string>& args,
                                               ChildProcess::Options options = {});
// Where the client's exe is.
const std::string& wineExe();
// The wine64 program, and whether the prefix clone is up for it (made at the
// first call).
const std::string& wine64();
bool winePrefixReady();

// The path the client sees for a Linux path: Z:\...
std::string windowsPath(const std::string& unixPath);

// As a shell runs "client args 2>file": standard error goes to a file.
std::unique_ptr<ChildProcess> startWineClientErrToFile(const std::vector<std::string>& args, const std::string& file);

}  // namespace qm::test
