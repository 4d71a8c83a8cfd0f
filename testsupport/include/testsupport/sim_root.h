// A fresh, empty sim root for one test, removed afterwards. The programs started in it (every
// process with a record of its own there) are ended with it, on every way out of the test.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

class ScopedSimRoot {
 public:
  ScopedSimRoot();
  ~ScopedSimRoot();
  ScopedSimRoot(const ScopedSimRoot&) = delete;
  ScopedSimRoot& operator=(const ScopedSimRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace testsupport
