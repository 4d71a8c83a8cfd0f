// A disk that fills after some bytes under a folder (the stand-in's control), freed again when the
// fixture goes, and the temporary files a failed write must not leave behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "w32/ctl/files.h"
#include "w32/ctl/inject.h"

namespace testsupport {

class ScopedFullDisk {
 public:
  // `folder` is a Windows path (UTF-8): every write under it shares the `bytes` left.
  ScopedFullDisk(std::string_view folder, std::uint64_t bytes) : id_(w32::ctl::Files::diskFullAfter(folder, bytes)) {}
  ~ScopedFullDisk() { w32::ctl::Inject::disarm(id_); }
  ScopedFullDisk(const ScopedFullDisk&) = delete;
  ScopedFullDisk& operator=(const ScopedFullDisk&) = delete;

 private:
  std::uint64_t id_;
};

// The names of the ".tmp" files in a native folder.
inline std::vector<std::string> TemporaryFilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace testsupport
