#include "wine/wine_prefix.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace qm::test {

namespace {

const std::string kWine64 = QM_WINE64;
const std::string kWork = QM_WINE_WORK;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool run(const std::string& command) {
  const bool ok = std::system(command.c_str()) == 0;
  EXPECT_TRUE(ok) << "failed: " << command;
  return ok;
}

// A clone of the prepared prefix per test process: files are hard links, but
// the registry, which the wine server rewrites, is copied.
class WinePrefix : public ::testing::Environment {
 public:
  void SetUp() override {
    char dir[] = "/tmp/qm-wine-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    const std::string prefix = dir_ + "/prefix";
    const std::string from = kWork + "/prefix";
    ASSERT_TRUE(run("cp -al " + shellQuoted(from) + " " + shellQuoted(prefix) + " && cd " + shellQuoted(prefix) +
                    " && for f in *.reg; do cp --remove-destination " + shellQuoted(from) + "/\"$f\" \"$f\"; done"));
    ::setenv("WINEPREFIX", prefix.c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEARCH", "win64", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    // The server, up before any program, stays while the keeper below runs;
    // if this process dies without tearing down, the keeper's pipe closes and
    // the server goes a few seconds later instead of lingering in a dead
    // namespace.
    ASSERT_TRUE(run("wineserver -p5"));
    // Wine's own background processes (services, devices) start with the
    // first program and outlive it, holding on to its standard output and
    // error: a tester waiting for the end of a client's output would wait for
    // them. A program that waits on a pipe of ours starts them here, on
    // /dev/null, and keeps them running until the end.
    keeper_ = ::popen(("exec " + shellQuoted(kWine64) + " cmd >/dev/null 2>&1").c_str(), "we");
    ASSERT_NE(keeper_, nullptr);
    ASSERT_TRUE(run(shellQuoted(kWine64) + " cmd /c exit >/dev/null 2>&1 </dev/null"));
  }

  void TearDown() override {
    if (keeper_ != nullptr) ::pclose(keeper_);
    if (dir_.empty()) return;
    run("wineserver -k; wineserver -w");
    run("rm -rf " + shellQuoted(dir_));
  }

 private:
  std::string dir_;
  FILE* keeper_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const kPrefix = ::testing::AddGlobalTestEnvironment(new WinePrefix);

}  // namespace

const std::string& wineClientExe() {
  static const std::string exe = QM_WINE_CLIENT;
  return exe;
}

std::string windowsPath(const std::string& unixPath) {
  std::string out = "Z:";
  for (char c : unixPath) out += c == '/' ? '\\' : c;
  return out;
}

std::unique_ptr<ChildProcess> startWineClient(const std::vector<std::string>& args) {
  std::vector<std::string> all{wineClientExe()};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(kWine64, all);
}

std::unique_ptr<ChildProcess> startWineClientErrToFile(const std::vector<std::string>& args, const std::string& file) {
  // exec keeps the process id, so signals reach wine itself.
  std::vector<std::string> all{"-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", file, kWine64, wineClientExe()};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>("/bin/sh", all);
}

ServerCredentials preparedCredentials(const std::string& kind) {
  const std::string dir = kWork + "/certs/" + kind;
  return ServerCredentials{readFile(dir + "/cert.pem"), readFile(dir + "/key.pem")};
}

}  // namespace qm::test
