#include "paneforge/ui_automation.h"

#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "w32/com.h"
#include "w32/thread.h"

using namespace w32;

namespace paneforge::uia {

namespace {

struct Slot {
  std::mutex mutex;
  IUnknown* object = nullptr;
  DWORD comThread = 0;  // 0: no CoInitialize to match
};

Slot& GetSlot() {
  static Slot slot;
  return slot;
}

}  // namespace

void Set(IUnknown* automation, bool comInitializedHere) {
  Release();
  auto& s = GetSlot();
  std::lock_guard lk(s.mutex);
  s.object = automation;
  s.comThread = comInitializedHere ? GetCurrentThreadId() : 0;
}

ComPtr<IUnknown> Get() {
  auto& s = GetSlot();
  std::lock_guard lk(s.mutex);
  return ComPtr<IUnknown>(s.object);
}

void Release() {
  IUnknown* object;
  DWORD comThread;
  {
    auto& s = GetSlot();
    std::lock_guard lk(s.mutex);
    object = std::exchange(s.object, nullptr);
    comThread = std::exchange(s.comThread, 0);
  }
  if (!object) return;
  object->Release();
  if (comThread == 0) return;
  if (comThread == GetCurrentThreadId())
    CoUninitialize();
  else
    vlog::debug("UI Automation released off its COM thread {}; COM stays initialised there", comThread);
}

}  // namespace paneforge::uia
