// A fresh, empty folder under the system's temporary folder, removed with everything in it when
// the object goes. The name is unique per process and call, so parallel test programs never meet.
//
//   testsupport::TempDir dir("util_files");
//   auto p = dir.write("a/b.txt", "bytes");   // creates a/ first
#pragma once

#include <filesystem>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vl-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  // Writes `bytes` (binary) to the file at `relative`, creating its folders; returns its path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
