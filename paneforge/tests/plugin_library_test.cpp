// The built plug-in exports the display, desktop-state, input, process and life-cycle functions
// by name, and carries the loader entry the module registry calls. It registers no thread_local
// destructor: glibc keeps an object mapped past its last dlclose while a thread holds one of its,
// and the host's next load would find the last load's image and statics.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "testsupport/elf_imports.h"

namespace {

TEST(PluginLibrary, EveryNameOfTheRemainingExportsIsExported) {
  // Kept mapped: its static objects stay reachable rather than showing as leaks of an unloaded module.
  void* lib = dlopen(PF_PLUGIN_PATH, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(lib, nullptr) << dlerror();
  const char* names[] = {
      "W32DllMainEntry", "PFLogMainThreadStackTrace", "RurCheckDriverVersion", "PFSetupCloneExternalMonitorTopology",
      "RurGetRealDesktop", "RurGetVirelithDisplay", "RurGetPrimaryDesktopMonitor", "RurIsVirelithDisplay",
      "RurIsMainDisplay", "RurGetMonitorScalingRatio", "RurGetMonitorDPIRatio", "RurGetScreenX", "RurGetScreenY",
      "RurGetScreenWidth", "RurGetScreenHeight", "RurGetDesktopAppRects", "RurSetVirelithDisplayScale", "PFGetVDDpi",
      "PFShowTaskbar", "PFIsVIdorMonitorSet", "PFToggleVidorMonitorFreq", "PFGetVidorMonitorRect",
      "PFAllowDisplayReloadAndReapply", "PFUnregisterDisplayChangeHandler", "PFSaveBrightnessStateAndDim",
      "PFDimDisplayBrightness", "PFRestoreDisplayBrightness", "PFSaveRestoreWindowsSettingAndDisable",
      "PFRestoreRestoreWindowsSetting", "PFSIsPreviousLayoutStateSaved", "InjectKey", "InjectMouse",
      "SetInputPassthroughMode", "PFInjectKey", "RurGetCursorPosition", "RurSetCursorAtVDBottomRightCorner",
      "PFMoveCursorToForegroundWindowCenter", "PFSuppressTouchpadGestures", "PFRestoreTouchpadGestures",
      "PFStartTouchpadGestureListener", "PFStopTouchpadGestureListener", "PFLaunchDetachedProcess",
      "PFIsProcessRunning", "RurDumpJSON", "RurDebugDump", "RurGetGPUUtilization", "RurWindowManagerInitialize",
      "PFSetVDDpiAsync", "PFSaveLayoutState", "PFSRestoreLayoutState", "PFSavePreVirelithLayout",
      "PFStopDumpingVirelithLayout", "PFSuppressLayoutDump",
  };
  for (const char* name : names) EXPECT_NE(dlsym(lib, name), nullptr) << name;
  dlclose(lib);
}

TEST(PluginLibrary, RegistersNoThreadLocalDestructor) {
  ASSERT_FALSE(testsupport::ImportedSymbols(PF_PLUGIN_PATH).empty()) << "no dynamic symbols read from " << PF_PLUGIN_PATH;
  EXPECT_TRUE(testsupport::ThreadLocalDestructorImports(PF_PLUGIN_PATH).empty())
      << "a thread_local with a destructor keeps the plug-in mapped after its unload";
}

}  // namespace
