#pragma once

#include <string>

namespace mervalox::testing {

// A fresh directory for one test, removed with everything in it when destroyed. Its path is
// short, so that socket paths inside stay well within a socket address.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The whole content of a file, byte for byte, or empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace mervalox::testing
