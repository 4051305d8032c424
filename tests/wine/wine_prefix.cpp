#include "wine/wine_prefix.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace qm::test {

namespace {

using namespace std::chrono_literals;

const std::string kWine64 = QM_WINE64;
const std::string kWork = QM_WINE_WORK;
const std::string kExe = QM_WINE_CLIENT;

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
  // Before any test, and so before any thread of theirs: the environment
  // every wine process of this test process inherits.
  void SetUp() override {
    char dir[] = "/tmp/qm-wine-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ::setenv("WINEPREFIX", (dir_ + "/prefix").c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEARCH", "win64", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    // Wine reads the command line and paths in the locale's encoding.
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("LC_ALL");
  }

  // Clones the prefix and starts its server at the first call; later calls
  // only say whether that worked.
  bool ready() {
    std::call_once(once_, [this] { ready_ = start(); });
    return ready_;
  }

  void TearDown() override {
    if (keeper_ != nullptr) ::pclose(keeper_);
    if (dir_.empty()) return;
    if (started_) run("wineserver -k; wineserver -w");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  bool start() {
    const std::string prefix = dir_ + "/prefix";
    const std::string from = kWork + "/prefix";
    if (dir_.empty() ||
        !run("cp -al " + shellQuoted(from) + " " + shellQuoted(prefix) + " && cd " + shellQuoted(prefix) +
             " && for f in *.reg; do cp --remove-destination " + shellQuoted(from) + "/\"$f\" \"$f\"; done")) {
      return false;
    }
    started_ = true;
    // The server, up before any program, stays while the keeper below runs;
    // if this process dies without tearing down, the keeper's pipe closes and
    // the server goes a few seconds later instead of lingering in a dead
    // namespace.
    if (!run("wineserver -p5")) return false;
    // Wine's own background processes (services, devices) start with the
    // first program and outlive it, holding on to its standard output and
    // error: a tester waiting for the end of a client's output would wait for
    // them. A program that waits on a pipe of ours starts them here, on
    // /dev/null, and keeps them running until the end.
    keeper_ = ::popen(("exec " + shellQuoted(kWine64) + " cmd >/dev/null 2>&1").c_str(), "we");
    EXPECT_NE(keeper_, nullptr);
    return keeper_ != nullptr && run(shellQuoted(kWine64) + " cmd /c exit >/dev/null 2>&1 </dev/null");
  }

  std::string dir_;
  std::once_flag once_;
  bool ready_ = false;
  bool started_ = false;
  FILE* keeper_ = nullptr;
};

WinePrefix& prefix() {
  // gtest owns and deletes it after the last test.
  static WinePrefix* const kPrefix = [] {
    auto* p = new WinePrefix;
    ::testing::AddGlobalTestEnvironment(p);
    return p;
  }();
  return *kPrefix;
}

[[maybe_unused]] WinePrefix& kRegistered = prefix();

}  // namespace

std::unique_ptr<ChildProcess> startWineProgram(const std::string& exe, const std::vector<std::string>& args,
                                               ChildProcess::Options options) {
  EXPECT_TRUE(prefix().ready()) << "the wine prefix clone did not start";
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(kWine64, all, std::move(options));
}

const std::string& wineExe() { return kExe; }

const std::string& wine64() { return kWine64; }

bool winePrefixReady() { return prefix().ready(); }

namespace {

class WineClient : public TestClient {
 public:
  ClientBuild build() const override { return ClientBuild::Wine; }

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                      ChildProcess::Options options) const override {
    return startWineProgram(kExe, args, std::move(options));
  }

  std::string programPath() const override { return windowsPath(kExe); }

  // Only what the prefix's preparation wrote is signed by the CA wine trusts.
  ServerCredentials credentials(CertKind kind) const override {
    const std::string dir = kWork + "/certs/" + certKindName(kind);
    return ServerCredentials{readFile(dir + "/cert.pem"), readFile(dir + "/key.pem")};
  }

  std::chrono::milliseconds startBound() const override { return 60s; }
};

}  // namespace

const TestClient& wineClient() {
  static const WineClient kClient;
  return kClient;
}

std::string windowsPath(const std::string& unixPath) {
  std::string out = "Z:";
  for (char c : unixPath) out += c == '/' ? '\\' : c;
  return out;
}

std::unique_ptr<ChildProcess> startWineClientErrToFile(const std::vector<std::string>& args, const std::string& file) {
  EXPECT_TRUE(prefix().ready()) << "the wine prefix clone did not start";
  // exec keeps the process id, so signals reach wine itself.
  std::vector<std::string> all{"-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", file, kWine64, kExe};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>("/bin/sh", all);
}

}  // namespace qm::test
