#include <string>
#include <vector>

#include "logger/logger.h"
#include "utils/system_utils/system_utils.h"
#include "w32/errors.h"
#include "w32/module.h"

using namespace w32;

namespace Ombrivance::Utils {

std::string GetDllPath() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&GetDllPath), &module)) {
    OMB_LOG_CRITICAL("GetModuleHandleEx failed with error code: {}", GetLastError());
    module = nullptr;  // names the process's executable instead
  }
  // Grow the buffer while the path is cut: a truncated path is never returned.
  std::vector<char> buffer(260, '\0');
  for (;;) {
    const DWORD n = GetModuleFileNameA(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      OMB_LOG_CRITICAL("GetModuleFileName failed with error code: {}", GetLastError());
      return {};
    }
    if (n < buffer.size()) return std::string(buffer.data(), n);
    if (buffer.size() >= 32768) {
      OMB_LOG_CRITICAL("GetModuleFileName failed with error code: {}", ERROR_INSUFFICIENT_BUFFER);
      return {};
    }
    buffer.assign(buffer.size() * 2, '\0');
  }
}

}  // namespace Ombrivance::Utils
