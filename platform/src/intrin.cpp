#include "w32/intrin.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "w32/ctl/cpuid.h"

namespace w32 {
namespace {

std::mutex g_mutex;
std::string& g_vendor = *new std::string("GenuineIntel");

}  // namespace

void __cpuid(int cpuInfo[4], int function_id) {
  std::memset(cpuInfo, 0, 4 * sizeof(int));
  if (function_id != 0) return;
  char text[12] = {};
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::memcpy(text, g_vendor.data(), std::min<std::size_t>(g_vendor.size(), sizeof text));
  }
  cpuInfo[0] = 0x16;  // highest standard leaf
  std::memcpy(&cpuInfo[1], text, 4);      // EBX
  std::memcpy(&cpuInfo[3], text + 4, 4);  // EDX
  std::memcpy(&cpuInfo[2], text + 8, 4);  // ECX
}

namespace ctl::cpuid {

void SetVendor(const std::string& vendor) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_vendor = vendor;
}

}  // namespace ctl::cpuid
}  // namespace w32
