// The per-window look-up every per-window export shares: the window manager of the initialised
// engine, and the window held for the length of the call.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/guarded_call.h"
#include "windows/window.h"

namespace paneforge {

// The one look-up of the window manager for the exports; throws "WindowManager is uninitialized".
inline std::shared_ptr<WindowManagerComponent> ManagerOf(Paneforge& engine) { return engine.RequireWindowManager(); }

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
