// Loaded by the module tests with dlopen: an object that carries its own copy of the platform
// layer, as a plug-in does, and tells the test how its end came.
#include "w32/sync.h"
#include "w32/module.h"
#include "w32/process.h"

namespace {

void (*g_tell)(int) = nullptr;

}  // namespace

// `tell` (the test's, so it outlives this object) hears RtlDllShutdownInProgress at the object's end.
W32_EXPORT void TestLayerModuleWatchEnd(void (*tell)(int)) {
  g_tell = tell;
  w32::AtModuleEnd([] {
    if (g_tell) g_tell(w32::RtlDllShutdownInProgress());
  });
}

// Opens process `pid` through this copy of the layer, which starts the copy's watch of process ends.
W32_EXPORT int TestLayerModuleOpenProcess(w32::DWORD pid) {
  w32::HANDLE h = w32::OpenProcess(w32::PROCESS_QUERY_LIMITED_INFORMATION, 0, pid);
  if (!h) return 0;
  w32::CloseHandle(h);
  return 1;
}
