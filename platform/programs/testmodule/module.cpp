// Loaded by the module tests through LoadLibrary.
#include "w32/module.h"

namespace {

int gAttached = 0;
int gDetached = 0;

w32::BOOL TestDllMain(w32::HINSTANCE, w32::DWORD reason, w32::LPVOID) {
  if (reason == w32::DLL_PROCESS_ATTACH) ++gAttached;
  if (reason == w32::DLL_PROCESS_DETACH) ++gDetached;
  return w32::TRUE;
}

}  // namespace

W32_DLLMAIN(TestDllMain)

W32_EXPORT int TestModuleAttachCount() { return gAttached; }
W32_EXPORT int TestModuleDetachCount() { return gDetached; }
W32_EXPORT const void* TestModuleAddress() { return reinterpret_cast<const void*>(&TestModuleAttachCount); }

namespace {
int gEndHookRuns = 0;
}  // namespace

// A function that lies in this object, for an end hook the test registers.
W32_EXPORT void TestModuleEndHook() { ++gEndHookRuns; }
W32_EXPORT int TestModuleEndHookRuns() { return gEndHookRuns; }
