#include "utils/file_utils/native_path.h"

#include "w32/files.h"

namespace Ombrivance::Utils {

std::string NativePathOf(const std::string& path) { return FsPathOf(path).string(); }

// Paths of the system are Windows paths; the platform maps them onto the machine.
std::filesystem::path FsPathOf(const std::string& path) {
  if (path.empty()) return {};
  return w32::NativePath(std::string_view(path));
}

}  // namespace Ombrivance::Utils
