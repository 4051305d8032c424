#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qm::test {

// A folder of the test's own under /tmp, gone with the object on every way out.
class TempDir {
 public:
  TempDir() {
    char dir[] = "/tmp/qm-test.XXXXXX";
    if (::mkdtemp(dir) != nullptr) path_ = dir;
    EXPECT_FALSE(path_.empty()) << "no temporary folder";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qm::test
