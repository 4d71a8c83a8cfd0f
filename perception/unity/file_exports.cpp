#include "logger/logger.h"
#include "quorvane/perception_utils.h"
#include "utils/file_utils/file_utils.h"

using namespace Ombrivance;

namespace {

template <class F>
int64_t Guarded(const char* what, const char* path, F&& f) {
  if (path == nullptr) return 0;
  try {
    return f(std::string(path));
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("{} failed: {}", what, e.what());
  } catch (...) {
    OMB_LOG_ERROR("{} failed: unknown exception", what);
  }
  return 0;
}

}  // namespace

QV_PERCEPTION_API int64_t get_available_space_mb(const char* path) {
  return Guarded("get_available_space_mb", path, [](const std::string& p) { return Utils::GetAvailableDiskSpaceMB(p); });
}

QV_PERCEPTION_API int64_t get_largest_directory_size_mb(const char* path) {
  return Guarded("get_largest_directory_size_mb", path,
                 [](const std::string& p) { return Utils::GetLargestDirectory(p).first; });
}

QV_PERCEPTION_API int64_t get_directory_size_mb(const char* path) {
  return Guarded("get_directory_size_mb", path, [](const std::string& p) { return Utils::GetDirectorySize(p); });
}

QV_PERCEPTION_API int64_t get_file_size_mb(const char* path) {
  return Guarded("get_file_size_mb", path, [](const std::string& p) { return Utils::GetFileSize(p); });
}
