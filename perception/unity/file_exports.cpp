#include <string>

#include "quorvane/perception_utils.h"
#include "unity/guarded.h"
#include "utils/file_utils/file_utils.h"

using namespace Ombrivance;

QV_PERCEPTION_API int64_t get_available_space_mb(const char* path) {
  if (path == nullptr) return 0;
  return Guarded("get_available_space_mb", 0, [&] { return Utils::GetAvailableDiskSpaceMB(std::string(path)); });
}

QV_PERCEPTION_API int64_t get_largest_directory_size_mb(const char* path) {
  if (path == nullptr) return 0;
  return Guarded("get_largest_directory_size_mb", 0,
                 [&] { return Utils::GetLargestDirectory(std::string(path)).first; });
}

QV_PERCEPTION_API int64_t get_directory_size_mb(const char* path) {
  if (path == nullptr) return 0;
  return Guarded("get_directory_size_mb", 0, [&] { return Utils::GetDirectorySize(std::string(path)); });
}

QV_PERCEPTION_API int64_t get_file_size_mb(const char* path) {
  if (path == nullptr) return 0;
  return Guarded("get_file_size_mb", 0, [&] { return Utils::GetFileSize(std::string(path)); });
}
