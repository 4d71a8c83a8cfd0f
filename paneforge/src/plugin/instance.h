// The process-wide engine (paneforgeInstance) and the plug-in lock.
//
// Exports never use a destroyed engine: each takes an EngineRef for the length
// of its call. PFFinalize clears the instance, waits until no EngineRef is
// left, then destroys the engine on its own thread. Threads the engine itself
// joins must not keep an EngineRef across a wait.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "kernel/components.h"
#include "plugin/engine.h"
#include "w32/clock.h"

namespace paneforge {

// A recursive lock that knows its owner, so the crash filter can tell whether finalising the
// engine from the faulting thread would wait on itself or on a stuck holder.
class PluginMutex {
 public:
  void lock();
  void unlock();
  // Waits at most `limit` on the platform clock.
  bool try_lock_for(std::chrono::milliseconds limit);
  bool HeldByCurrentThread() const;

 private:
  mutable std::mutex mutex_;
  w32::CondVar released_;
  std::thread::id owner_;
  int depth_ = 0;
};

// Serialises UnityPluginLoad, UnityPluginUnload, PFInitialize and PFFinalize.
PluginMutex& PluginLock();

class EngineRef {
 public:
  EngineRef() = default;
  explicit EngineRef(std::shared_ptr<Paneforge> engine) : engine_(std::move(engine)) {}
  EngineRef(EngineRef&& other) noexcept : engine_(std::move(other.engine_)) {}
  EngineRef& operator=(EngineRef&& other) noexcept;
  EngineRef(const EngineRef&) = delete;
  EngineRef& operator=(const EngineRef&) = delete;
  ~EngineRef() { Release(); }

  void Release() noexcept;
  explicit operator bool() const { return engine_ != nullptr; }
  Paneforge* operator->() const { return engine_.get(); }
  Paneforge& operator*() const { return *engine_; }
  Paneforge* get() const { return engine_.get(); }

 private:
  std::shared_ptr<Paneforge> engine_;
};

// The current engine, or an empty reference.
EngineRef AcquireEngine();
bool HasEngine();

// Under the plug-in lock only.
void InstallEngine(std::shared_ptr<Paneforge> engine);
// The engine's part of the module's end, registered once per load (UnityPluginLoad and
// PFInitialize ask for it): at the process's end the engine's exit work, at an unload the ends of
// PFFinalize and UnityPluginUnload for what the host did not end itself.
void EndEngineWithModule();
// The ends of PFFinalize and UnityPluginUnload for what the host did not end, and the shared
// textures' names: what the module's end runs at an unload. Not under the plug-in lock.
void EndEngineAtUnload();
// Clears the instance and waits until the returned engine has no other holder.
std::shared_ptr<Paneforge> DetachEngineAndWait();

// The factory new engines are made with (the product's unless replaced).
void SetComponentFactory(ComponentFactory factory);
ComponentFactory CurrentComponentFactory();

}  // namespace paneforge
