// The crash filter, the loader entry and the main-thread trace export.
#include <chrono>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "crash/crash_handler.h"
#include "paneforge/paneforge.h"
#include "plugin/crash_filter.h"
#include "plugin/guarded_call.h"
#include "plugin/instance.h"
#include "plugin/plugin_exports.h"
#include "w32/module.h"

namespace paneforge {

w32::LONG PluginExceptionFilter(w32::EXCEPTION_POINTERS* pointers) {
  return HandleUnhandledException(pointers, [] {
    auto& lock = PluginLock();
    // A fault inside a client callback: finalising there would wait on this thread.
    if (lock.HeldByCurrentThread() || InsideClientCallback() || !lock.try_lock_for(std::chrono::seconds(2))) {
      vlog::error("Crash handler: skipping PFFinalize");
      return;
    }
    PFFinalize();
    lock.unlock();
  });
}

}  // namespace paneforge

namespace {

w32::BOOL PaneforgeDllMain(w32::HINSTANCE instance, w32::DWORD reason, w32::LPVOID reserved) {
  return paneforge::CrashModuleEntry(instance, reason, reserved);
}

}  // namespace

W32_DLLMAIN(PaneforgeDllMain)

extern "C" {

PF_API void PFLogMainThreadStackTrace(void) {
  paneforge::GuardedVoidCall("PFLogMainThreadStackTrace",
                             [] { paneforge::LogMainThreadStackTrace(paneforge::MainThreadId()); });
}

}  // extern "C"
