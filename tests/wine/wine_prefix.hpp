#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/test_certs.hpp"

namespace qm::test {

// The Windows client, run by wine64 in this test process's own clone of the
// prepared prefix, whose wine server runs in this process's network namespace.
const std::string& wineClientExe();
// The path the client sees for a Linux path: Z:\...
std::string windowsPath(const std::string& unixPath);

std::unique_ptr<ChildProcess> startWineClient(const std::vector<std::string>& args);
// As a shell runs "client args 2>file": standard error goes to a file.
std::unique_ptr<ChildProcess> startWineClientErrToFile(const std::vector<std::string>& args, const std::string& file);

// Credentials written by the prefix's preparation: "localhost", "wrong-host",
// "expired" or "untrusted-ca". Only these are signed by the CA wine trusts.
ServerCredentials preparedCredentials(const std::string& kind);

}  // namespace qm::test
