// The per-window look-up every per-window export shares: the window manager of the initialised
// engine, and the window held for the length of the call.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "plugin/guarded_call.h"
#include "windows/window.h"
#include "windows/window_manager.h"

namespace paneforge {

inline std::shared_ptr<WindowManager> ManagerOf(Paneforge& engine) {
  auto manager = std::dynamic_pointer_cast<WindowManager>(engine.RequireWindowManager());
  if (!manager) throw std::runtime_error("WindowManager is uninitialized");
  return manager;
}

// Guard W: the window, held for the call; null (and no log) for an unknown id.
inline std::shared_ptr<Window> FindWindow(std::int32_t windowId) {
  return GuardedCall("GetWindow", EngineTest::Initialized, std::shared_ptr<Window>(),
                     [&](Paneforge& engine) { return ManagerOf(engine)->GetWindow(windowId); });
}

template <class R, class Body>
R WithWindow(const char* name, std::int32_t windowId, R neutral, Body&& body) noexcept {
  auto window = FindWindow(windowId);
  if (!window) return neutral;
  return GuardedCall(name, neutral, [&]() -> R { return body(*window); });
}

template <class Body>
void WithWindowVoid(const char* name, std::int32_t windowId, Body&& body) noexcept {
  WithWindow(name, windowId, 0, [&](Window& window) {
    body(window);
    return 0;
  });
}

}  // namespace paneforge
