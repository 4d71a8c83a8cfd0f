// Loaded by the module tests with dlopen: an object that carries its own copy of the platform
// layer, as a plug-in does, and tells the test how its end came.
#include "w32/module.h"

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
