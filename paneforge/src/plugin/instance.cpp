#include "plugin/instance.h"

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "capture/shared_texture.h"
#include "kernel/plugin_state.h"
#include "paneforge/paneforge.h"
#include "plugin/plugin_exports.h"
#include "virelith/support/client_code.h"
#include "virelith/support/detached_work.h"
#include "w32/clock.h"
#include "w32/module.h"

namespace paneforge {

namespace {

struct EngineSlot {
  std::mutex mutex;
  w32::CondVar released;
  std::shared_ptr<Paneforge> engine;
  // PFFinalize is waiting for the last holders to let go.
  bool anyoneWaiting = false;
};

// Never destroyed: an engine the client did not finalise is left to the process's end. At exit
// its threads are gone on Windows (the destructor would run at DLL detach, under the loader lock)
// and the desktop is the cleanup tool's to restore, as after a crash.
EngineSlot& Slot() {
  static EngineSlot& slot = *new EngineSlot;
  return slot;
}

struct FactorySlot {
  std::mutex mutex;
  bool replaced = false;
  ComponentFactory factory;
};

FactorySlot& Factories() {
  static FactorySlot& slot = *new FactorySlot;
  return slot;
}

}  // namespace

void PluginMutex::lock() {
  std::unique_lock lk(mutex_);
  const auto me = std::this_thread::get_id();
  released_.wait(lk, [&] { return depth_ == 0 || owner_ == me; });
  owner_ = me;
  ++depth_;
}

void PluginMutex::unlock() {
  std::lock_guard lk(mutex_);
  if (--depth_ == 0) {
    owner_ = std::thread::id();
    released_.notify_all();
  }
}

bool PluginMutex::try_lock_for(std::chrono::milliseconds limit) {
  std::unique_lock lk(mutex_);
  const auto me = std::this_thread::get_id();
  if (!released_.wait_for(lk, limit, [&] { return depth_ == 0 || owner_ == me; })) return false;
  owner_ = me;
  ++depth_;
  return true;
}

bool PluginMutex::HeldByCurrentThread() const {
  std::lock_guard lk(mutex_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

// Never destroyed: the program's exit code may finalise the engine.
PluginMutex& PluginLock() {
  static PluginMutex& lock = *new PluginMutex;
  return lock;
}

EngineRef& EngineRef::operator=(EngineRef&& other) noexcept {
  if (this != &other) {
    Release();
    engine_ = std::move(other.engine_);
  }
  return *this;
}

void EngineRef::Release() noexcept {
  if (!engine_) return;
  engine_.reset();
  auto& slot = Slot();
  std::lock_guard lk(slot.mutex);
  if (slot.anyoneWaiting) slot.released.notify_all();
}

EngineRef AcquireEngine() {
  auto& slot = Slot();
  std::lock_guard lk(slot.mutex);
  return EngineRef(slot.engine);
}

bool HasEngine() {
  auto& slot = Slot();
  std::lock_guard lk(slot.mutex);
  return slot.engine != nullptr;
}

namespace {

// The engine's exit work at the process's end: after every exit handler of the program (its
// globals' destructors and atexit handlers, which may still call every export). It waits for no
// client callback: on Windows the process's other threads are gone by now. A thread inside one is
// let go, and parks where it comes back from the client's code.
void EndEngineAtExit() {
  client_code::BeginProcessExit();
  // No callback of the client's starts from here on: its exit code has run.
  GetClientCallbacks().ClearAll();
  // A client thread inside an export finishes the engine's code it runs (a copy pass, say) and
  // parks as it leaves; one inside a client callback parks where it comes back.
  if (const int running = client_code::WaitForExportCalls(std::chrono::seconds(1)))
    vlog::error("Exit: {} client thread(s) still in the engine's code after 1000 ms; not waiting for them", running);
  std::shared_ptr<Paneforge> engine;
  {
    auto& slot = Slot();
    std::lock_guard lk(slot.mutex);
    engine = slot.engine;
  }
  if (!engine) return;
  try {
    engine->EndAtProcessExit();
    detached::CancelAndJoinAll();
  } catch (...) {
  }
}

std::atomic<bool> g_endRegistered{false};

void EndEngineAtModuleEnd() {
  g_endRegistered.store(false);
  if (w32::RtlDllShutdownInProgress())
    EndEngineAtExit();
  else
    EndEngineAtUnload();
}

}  // namespace

// At an unload the process goes on, and may load the plug-in again: an engine the host did not
// finalise ends as PFFinalize and UnityPluginUnload end it, so nothing of it runs once the code
// has gone, and nothing marks the process as exiting.
void EndEngineAtUnload() {
  if (HasEngine()) PFFinalize();
  if (UnityPluginLoaded()) UnityPluginUnload();
  // The shared textures' names go with their handles, which outlive the module otherwise.
  CloseSharedTextureHandles();
}

// Once per load: the module's end runs it, and a later load registers it again.
void EndEngineWithModule() {
  if (!g_endRegistered.exchange(true)) w32::AtModuleEnd(&EndEngineAtModuleEnd);
}

void InstallEngine(std::shared_ptr<Paneforge> engine) {
  EndEngineWithModule();
  auto& slot = Slot();
  std::lock_guard lk(slot.mutex);
  slot.engine = std::move(engine);
}

std::shared_ptr<Paneforge> DetachEngineAndWait() {
  auto& slot = Slot();
  std::unique_lock lk(slot.mutex);
  auto engine = std::move(slot.engine);
  slot.engine = nullptr;
  if (!engine) return engine;
  slot.anyoneWaiting = true;
  slot.released.wait(lk, [&] { return engine.use_count() == 1; });
  slot.anyoneWaiting = false;
  return engine;
}

void SetComponentFactory(ComponentFactory factory) {
  auto& f = Factories();
  std::lock_guard lk(f.mutex);
  f.factory = std::move(factory);
  f.replaced = true;
}

ComponentFactory CurrentComponentFactory() {
  auto& f = Factories();
  std::lock_guard lk(f.mutex);
  if (!f.replaced) return ProductComponents();
  return f.factory;
}

}  // namespace paneforge
